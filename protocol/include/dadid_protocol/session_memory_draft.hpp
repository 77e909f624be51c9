#pragma once

#include "dadid_json/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// Review state of a draft.
enum class DraftStatus { kUnreviewed, kAccepted, kCorrected, kRejected };
constexpr auto json_enum(DraftStatus) {
  return json::enum_spec("DraftStatus", "unreviewed", "accepted", "corrected", "rejected");
}

// Which extractor made a draft.
enum class ExtractorKind { kStructured, kModel };
constexpr auto json_enum(ExtractorKind) { return json::enum_spec("ExtractorKind", "structured", "model"); }

// The memory an extractor proposes for one agent session, until reviewed.
// A draft read from JSON satisfies every cap; writing checks none.
struct SessionMemoryDraft {
  static constexpr std::size_t kIdCap = 512;
  static constexpr std::size_t kTextCap = 8192;
  static constexpr std::size_t kListEntries = 1024;
  static constexpr std::size_t kEvidenceRefCap = 512;

  std::string id;
  std::string session_id;
  std::optional<std::string> problem;
  std::optional<std::string> working_approach;
  std::vector<std::string> failed_approaches;
  std::vector<std::string> conventions;
  std::optional<std::string> rationale;
  std::optional<std::string> outcome;
  std::vector<std::string> evidence_refs;
  std::string redaction_policy_version;
  DraftStatus status = DraftStatus::kUnreviewed;
  ExtractorKind extractor = ExtractorKind::kStructured;
  std::string created_at;
  bool do_not_share = false;

  friend bool operator==(const SessionMemoryDraft&, const SessionMemoryDraft&) = default;
};
DADID_JSON_RECORD(SessionMemoryDraft);

// "draft {name} exceeds 8192-byte cap: {len} bytes" when a present text is
// longer than 8192 bytes, else nothing.
std::optional<std::string> check_text_cap(std::string_view name, const std::optional<std::string>& text);

std::expected<SessionMemoryDraft, json::DecodeError> read_session_memory_draft(std::string_view text);
std::string write_session_memory_draft(const SessionMemoryDraft& draft);
std::string write_session_memory_drafts(const std::vector<SessionMemoryDraft>& drafts);
nlohmann::json to_value(const SessionMemoryDraft& draft);
nlohmann::json to_value(const std::vector<SessionMemoryDraft>& drafts);

}  // namespace dadid::protocol
