/*
 * Holds a decision draft as plain data, with the quotes that back it, and declares its conversions
 * to and from JSON. The readers start from text, a body or an already parsed value, and each
 * returns either a complete draft or a DecodeError. Status and timestamps are independent fields,
 * so code that resolves or surfaces a draft has to keep them in step.
 */
#pragma once

#include "dadid_protocol/decision.hpp"
#include "dadid_json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

enum class DecisionDraftStatus { kPending, kKept, kDiscarded };
// The words stand in enumerator order, so a new state goes at the same position in both lists.
constexpr auto json_enum(DecisionDraftStatus) {
  return json::enum_spec("DecisionDraftStatus", "pending", "kept", "discarded");
}

inline constexpr std::size_t kDraftQuoteCap = 600;
inline constexpr std::size_t kDraftIdCap = 512;
inline constexpr std::size_t kDraftedAtCap = 8192;

// A quote found on one line of a transcript; 1 to 600 bytes.
struct DecisionDraftQuote {
  std::string text;
  std::uint32_t line = 0;

  friend bool operator==(const DecisionDraftQuote&, const DecisionDraftQuote&) = default;
};
DADID_JSON_RECORD(DecisionDraftQuote);

// A decision capture found in a transcript, waiting for the developer to keep
// or discard it. Timestamps are opaque text.
struct DecisionRecordDraft {
  std::string id;
  std::string decision_id;
  std::optional<std::string> session_id;
  std::optional<std::string> repo;
  DecisionKind kind = DecisionKind::kOther;
  // The only quote that is not optional. A default-built draft leaves its text empty, below the
  // one-byte minimum, so it must be filled in.
  DecisionDraftQuote decided;
  std::optional<DecisionDraftQuote> rejected;
  std::optional<DecisionDraftQuote> constraint;
  DecisionDraftStatus status = DecisionDraftStatus::kPending;
  std::string drafted_at;
  std::optional<std::string> resolved_at;
  std::uint32_t surfaced_count = 0;
  std::optional<std::string> last_surfaced_at;

  // Compares every field, so two copies of one draft differ once surfaced_count does, even with
  // equal ids.
  friend bool operator==(const DecisionRecordDraft&, const DecisionRecordDraft&) = default;
};
DADID_JSON_RECORD(DecisionRecordDraft);

std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft(std::string_view text);
std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft_body(std::string_view body);
std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft_value(const nlohmann::json& value);
std::string write_decision_record_draft(const DecisionRecordDraft& draft);
nlohmann::json to_value(const DecisionRecordDraft& draft);
nlohmann::json to_value(const std::vector<DecisionRecordDraft>& drafts);

std::expected<DecisionDraftQuote, json::DecodeError> read_decision_draft_quote(std::string_view text);
std::expected<DecisionDraftStatus, json::DecodeError> read_decision_draft_status(std::string_view text);

}  // namespace dadid::protocol
