#pragma once

#include "dadid_protocol/confidence.hpp"
#include "dadid_protocol/evidence.hpp"
#include "dadid_json/record.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// The advice of one rule: what it saw, what to check, what to do next.
struct GuidanceCandidate {
  std::string rule_id;
  std::string category;
  Confidence confidence = Confidence::kLow;
  std::string title;
  std::string reason;
  std::string suggestion;
  std::string action;
  std::vector<EvidenceRef> evidence;

  friend bool operator==(const GuidanceCandidate&, const GuidanceCandidate&) = default;
};
DADID_JSON_RECORD(GuidanceCandidate);

// One issued guidance card. Ids, times and the dedupe key are opaque text.
struct Guidance {
  std::string id;
  std::string event_id;
  std::string created_at;
  std::string dedupe_key;
  GuidanceCandidate candidate;

  friend bool operator==(const Guidance&, const Guidance&) = default;
};
DADID_JSON_RECORD(Guidance);

std::expected<Guidance, json::DecodeError> read_guidance(std::string_view text);
std::string write_guidance(const Guidance& guidance);
// A JSON array of cards in list order.
std::string write_guidance_list(const std::vector<Guidance>& cards);

}  // namespace dadid::protocol
