#pragma once

#include "dadid_protocol/confidence.hpp"
#include "dadid_protocol/evidence.hpp"
#include "dadid_json/record.hpp"
#include "dadid_protocol/rule.hpp"
#include "dadid_protocol/rule_candidate_validation.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

enum class RuleCandidateStatus { kProposed, kApproved, kRejected };
constexpr auto json_enum(RuleCandidateStatus) {
  return json::enum_spec("RuleCandidateStatus", "proposed", "approved", "rejected");
}

// What produced a candidate.
struct RuleProvenance {
  std::string source;
  std::optional<std::string> model_id;
  std::optional<std::string> model_version;

  friend bool operator==(const RuleProvenance&, const RuleProvenance&) = default;
};
DADID_JSON_RECORD(RuleProvenance);

// A proposed team rule awaiting a person's decision. Reading checks only the
// JSON shape; `validate` is the separate check before a candidate is stored.
struct RuleCandidate {
  std::string id;
  Rule proposed;
  std::vector<EvidenceRef> evidence;
  RuleProvenance provenance;
  Confidence confidence = Confidence::kLow;
  RuleCandidateStatus status = RuleCandidateStatus::kProposed;
  std::string created_at;

  // The first failure, in a fixed order: candidate id, proposed rule id,
  // category, title, description, when, then, evidence.
  RuleCandidateValidation validate() const;
  // The count (at most 64) first, then each reference in order.
  static RuleCandidateValidation validate_evidence(const std::vector<EvidenceRef>& evidence);

  friend bool operator==(const RuleCandidate&, const RuleCandidate&) = default;
};
DADID_JSON_RECORD(RuleCandidate);

std::expected<RuleCandidate, json::DecodeError> read_rule_candidate(std::string_view text);
// An export: a JSON array of candidates; one bad candidate fails it all.
std::expected<std::vector<RuleCandidate>, json::DecodeError> read_rule_candidates(std::string_view text);
std::string write_rule_candidate(const RuleCandidate& candidate);
std::string write_rule_candidates(const std::vector<RuleCandidate>& candidates);

}  // namespace dadid::protocol
