/*
 * Binds rule candidates and their provenance to JSON through field tables, with helpers that read
 * and write one candidate or a whole list. Readers return either the decoded value or a
 * DecodeError.
 */
#include "dadid_protocol/rule_candidate.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kProvenance = json::record<RuleProvenance>(
    "RuleProvenance",
    json::required("source", &RuleProvenance::source),
    json::optional("modelId", &RuleProvenance::model_id),
    json::optional("modelVersion", &RuleProvenance::model_version));

// No check is attached to this table, so the slug, length and evidence rules are applied by a
// separate call to RuleCandidate::validate.
constexpr auto kCandidate = json::record<RuleCandidate>(
    "RuleCandidate",
    json::required("id", &RuleCandidate::id),
    json::required("proposed", &RuleCandidate::proposed),
    json::required("evidence", &RuleCandidate::evidence),
    json::required("provenance", &RuleCandidate::provenance),
    json::required("confidence", &RuleCandidate::confidence),
    json::required("status", &RuleCandidate::status),
    json::required("createdAt", &RuleCandidate::created_at));

}  // namespace

DADID_JSON_RECORD_IMPL(RuleProvenance, kProvenance)
DADID_JSON_RECORD_IMPL(RuleCandidate, kCandidate)

std::expected<RuleCandidate, json::DecodeError> read_rule_candidate(std::string_view text) {
  return json::read_text<RuleCandidate>(text);
}
// The whole list is one result: the caller gets either a vector or a single error, not a partial
// list.
std::expected<std::vector<RuleCandidate>, json::DecodeError> read_rule_candidates(std::string_view text) {
  return json::read_text<std::vector<RuleCandidate>>(text);
}
std::string write_rule_candidate(const RuleCandidate& candidate) { return json::write(candidate); }
std::string write_rule_candidates(const std::vector<RuleCandidate>& candidates) { return json::write(candidates); }

}  // namespace dadid::protocol
