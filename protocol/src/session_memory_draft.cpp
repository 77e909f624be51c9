/*
 * Reads and writes session memory drafts as JSON while holding their texts and lists to size caps.
 * One macro lists the shared fields and builds two tables: the read table adds doNotShare and a
 * check over ids and prose, the write table has neither. The writers add doNotShare themselves
 * when it is true, so the key is absent from output otherwise.
 */
#include "dadid_protocol/session_memory_draft.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

using Draft = SessionMemoryDraft;

// The two prose lists share one name in their messages.
struct DraftTextListLimits {
  // Passed to json::BoundedList as a template argument, which ties the caps and their messages
  // together. Both failedApproaches and conventions use this type, so a change here affects the
  // two lists alike.
  static constexpr std::size_t kMaxEntries = Draft::kListEntries;
  static constexpr std::size_t kMaxBytes = Draft::kTextCap;
  static std::string expecting() { return fmt::format("an array of at most {} draftTextList entries", kMaxEntries); }
  static std::string too_many() { return fmt::format("draftTextList exceeds {}-entry cap", kMaxEntries); }
  static std::string too_long(std::size_t n) {
    return fmt::format("draftTextList entry exceeds {}-byte cap: {} bytes", kMaxBytes, n);
  }
};

// Has the same shape as the prose limits but its own byte cap, as evidence refs are measured
// against kEvidenceRefCap.
struct EvidenceRefsLimits {
  static constexpr std::size_t kMaxEntries = Draft::kListEntries;
  static constexpr std::size_t kMaxBytes = Draft::kEvidenceRefCap;
  static std::string expecting() { return fmt::format("an array of at most {} evidenceRefs entries", kMaxEntries); }
  static std::string too_many() { return fmt::format("evidenceRefs exceeds {}-entry cap", kMaxEntries); }
  static std::string too_long(std::size_t n) {
    return fmt::format("evidenceRefs entry exceeds {}-byte cap: {} bytes", kMaxBytes, n);
  }
};

// Returns a message on failure and nullopt when the id fits. The cap counts bytes and is
// inclusive; an empty id passes.
std::optional<std::string> check_id(std::string_view name, const std::string& value) {
  if (value.size() > Draft::kIdCap) {
    return fmt::format("draft {} exceeds {}-byte cap: {} bytes", name, Draft::kIdCap, value.size());
  }
  return std::nullopt;
}

// Covers the two ids and the four optional prose fields, stopping at the first one over its cap.
// The lists are not tested here because their BoundedList codec carries their limits.
std::optional<std::string> check_draft(const Draft& d) {
  if (auto e = check_id("id", d.id)) return e;
  if (auto e = check_id("sessionId", d.session_id)) return e;
  if (auto e = check_text_cap("problem", d.problem)) return e;
  if (auto e = check_text_cap("workingApproach", d.working_approach)) return e;
  if (auto e = check_text_cap("rationale", d.rationale)) return e;
  if (auto e = check_text_cap("outcome", d.outcome)) return e;
  return std::nullopt;
}

// Every key but `doNotShare`, which is written only when true (below).
#define DRAFT_FIELDS                                                                                        \
  json::required("id", &Draft::id), json::required("sessionId", &Draft::session_id),                        \
      json::optional("problem", &Draft::problem), json::optional("workingApproach", &Draft::working_approach), \
      json::defaulted("failedApproaches", &Draft::failed_approaches)                                        \
          .omit_when_empty()                                                                                \
          .with_codec<json::BoundedList<DraftTextListLimits>>(),                                            \
      json::defaulted("conventions", &Draft::conventions)                                                   \
          .omit_when_empty()                                                                                \
          .with_codec<json::BoundedList<DraftTextListLimits>>(),                                            \
      json::optional("rationale", &Draft::rationale), json::optional("outcome", &Draft::outcome),            \
      json::defaulted("evidenceRefs", &Draft::evidence_refs)                                                \
          .omit_when_empty()                                                                                \
          .with_codec<json::BoundedList<EvidenceRefsLimits>>(),                                             \
      json::required("redactionPolicyVersion", &Draft::redaction_policy_version),                           \
      json::required("status", &Draft::status), json::required("extractor", &Draft::extractor),             \
      json::required("createdAt", &Draft::created_at)

// Attaching check_draft here makes the caps part of reading. A missing doNotShare is accepted
// because the field is defaulted.
constexpr auto kDraftRead =
    json::record<Draft>("SessionMemoryDraft", DRAFT_FIELDS, json::defaulted("doNotShare", &Draft::do_not_share))
        .check(&check_draft);
// Without the check, a draft built in code can be written even if its ids or prose exceed the
// caps.
constexpr auto kDraftWrite = json::record<Draft>("SessionMemoryDraft", DRAFT_FIELDS);

#undef DRAFT_FIELDS

}  // namespace

// Missing text passes. The name is the JSON key, so the message points at the field as it appears
// in the input.
std::optional<std::string> check_text_cap(std::string_view name, const std::optional<std::string>& text) {
  if (text && text->size() > Draft::kTextCap) {
    return fmt::format("draft {} exceeds {}-byte cap: {} bytes", name, Draft::kTextCap, text->size());
  }
  return std::nullopt;
}

bool json_read(json::Reader& reader, SessionMemoryDraft& value) { return json::read_record(reader, value, kDraftRead); }

void json_write(std::string& out, const SessionMemoryDraft& value) {
  json::write_record(out, value, kDraftWrite);
  // The flag is spliced into finished text, which relies on write_record ending with a closing
  // brace. The leading comma is valid because required fields such as id come before it:
  // {"id":"x",...} becomes {"id":"x",...,"doNotShare":true}.
  if (value.do_not_share) {
    out.pop_back();  // the closing brace
    out += R"(,"doNotShare":true})";
  }
}

nlohmann::json json_to_value(const SessionMemoryDraft& value) {
  nlohmann::json v = json::record_to_value(value, kDraftWrite);
  // Must follow the same rule as json_write, or the text and the value form of one draft would
  // differ in their keys.
  if (value.do_not_share) v["doNotShare"] = true;
  return v;
}

// Returns a draft or a DecodeError.
std::expected<SessionMemoryDraft, json::DecodeError> read_session_memory_draft(std::string_view text) {
  return json::read_text<SessionMemoryDraft>(text);
}
std::string write_session_memory_draft(const SessionMemoryDraft& draft) { return json::write(draft); }
// Writes the list as one JSON text, so a caller needs no separators of its own between drafts.
std::string write_session_memory_drafts(const std::vector<SessionMemoryDraft>& drafts) { return json::write(drafts); }
nlohmann::json to_value(const SessionMemoryDraft& draft) { return json::to_value(draft); }
nlohmann::json to_value(const std::vector<SessionMemoryDraft>& drafts) { return json::to_value(drafts); }

}  // namespace dadid::protocol
