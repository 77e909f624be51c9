/*
 * Reads and writes DecisionRecordDraft and its quotes as JSON, refusing ids and quote text that
 * are empty or too long. The two record tables name the fields and attach a check each; the public
 * functions pass text, bodies or parsed values to the json layer, which finds the table by type.
 * Checks answer with a message on failure and an empty optional on success.
 */
#include "dadid_protocol/decision_record.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

// Emptiness is tested before length, so a quote must hold from one byte up to and including
// kDraftQuoteCap bytes. Whitespace alone counts as text.
std::optional<std::string> check_quote(const DecisionDraftQuote& q) {
  if (q.text.empty()) return std::string("draft quote text is empty");
  if (q.text.size() > kDraftQuoteCap) return fmt::format("draft quote text exceeds cap of {} bytes", kDraftQuoteCap);
  return std::nullopt;
}

// The key goes into the message, so one rule serves each id field. Length is in bytes, and a value
// of exactly kDraftIdCap bytes is accepted.
std::optional<std::string> check_draft_id(std::string_view key, const std::string& value) {
  if (value.empty()) return fmt::format("draft {} is empty", key);
  if (value.size() > kDraftIdCap) return fmt::format("draft {} exceeds cap of {} bytes", key, kDraftIdCap);
  return std::nullopt;
}

std::optional<std::string> check_draft_id(std::string_view key, const std::optional<std::string>& value) {
  // Leaving an optional id out is fine, but one that is present follows the required rule: a repo
  // of "" is refused, a missing repo is not.
  if (!value) return std::nullopt;
  return check_draft_id(key, *value);
}

// Overload choice follows the member type: id and decision_id must be filled, while repo and
// session_id may be absent. The first failure wins, so later fields go unreported until earlier
// ones pass.
std::optional<std::string> check_draft(const DecisionRecordDraft& d) {
  if (auto e = check_draft_id("id", d.id)) return e;
  if (auto e = check_draft_id("decisionId", d.decision_id)) return e;
  if (auto e = check_draft_id("repo", d.repo)) return e;
  if (auto e = check_draft_id("sessionId", d.session_id)) return e;
  // The timestamp text is bounded in length only; its format is not examined here.
  if (d.drafted_at.size() > kDraftedAtCap) return std::string("draftedAt exceeds cap");
  return std::nullopt;
}

constexpr auto kQuote = json::record<DecisionDraftQuote>("DecisionDraftQuote",
                                                         json::required("text", &DecisionDraftQuote::text),
                                                         json::required("line", &DecisionDraftQuote::line))
                            .check(&check_quote);

// surfacedCount is defaulted rather than required, so a draft without it still decodes.
constexpr auto kDraft = json::record<DecisionRecordDraft>(
                            "DecisionRecordDraft",
                            json::required("id", &DecisionRecordDraft::id),
                            json::required("decisionId", &DecisionRecordDraft::decision_id),
                            json::optional("sessionId", &DecisionRecordDraft::session_id),
                            json::optional("repo", &DecisionRecordDraft::repo),
                            json::required("kind", &DecisionRecordDraft::kind),
                            json::required("decided", &DecisionRecordDraft::decided),
                            json::optional("rejected", &DecisionRecordDraft::rejected),
                            json::optional("constraint", &DecisionRecordDraft::constraint),
                            json::required("status", &DecisionRecordDraft::status),
                            json::required("draftedAt", &DecisionRecordDraft::drafted_at),
                            json::optional("resolvedAt", &DecisionRecordDraft::resolved_at),
                            json::defaulted("surfacedCount", &DecisionRecordDraft::surfaced_count),
                            json::optional("lastSurfacedAt", &DecisionRecordDraft::last_surfaced_at))
                            .check(&check_draft);

}  // namespace

DADID_JSON_RECORD_IMPL(DecisionDraftQuote, kQuote)
DADID_JSON_RECORD_IMPL(DecisionRecordDraft, kDraft)

std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft(std::string_view text) {
  return json::read_text<DecisionRecordDraft>(text);
}
std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft_body(std::string_view body) {
  return json::read_body<DecisionRecordDraft>(body);
}
std::expected<DecisionRecordDraft, json::DecodeError> read_decision_record_draft_value(const nlohmann::json& value) {
  return json::read_value<DecisionRecordDraft>(value);
}
std::string write_decision_record_draft(const DecisionRecordDraft& draft) { return json::write(draft); }
nlohmann::json to_value(const DecisionRecordDraft& draft) { return json::to_value(draft); }
nlohmann::json to_value(const std::vector<DecisionRecordDraft>& drafts) { return json::to_value(drafts); }

std::expected<DecisionDraftQuote, json::DecodeError> read_decision_draft_quote(std::string_view text) {
  return json::read_text<DecisionDraftQuote>(text);
}
std::expected<DecisionDraftStatus, json::DecodeError> read_decision_draft_status(std::string_view text) {
  return json::read_text<DecisionDraftStatus>(text);
}

}  // namespace dadid::protocol
