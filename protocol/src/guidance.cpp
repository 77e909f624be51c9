/*
 * Maps Guidance and the GuidanceCandidate nested in it to and from JSON. Each type has its own
 * record table, and decoding a Guidance reaches the candidate table through the type of its
 * candidate field. Reading takes one record at a time, while writing also covers a list.
 */
#include "dadid_protocol/guidance.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kCandidate = json::record<GuidanceCandidate>(
    "GuidanceCandidate",
    json::required("ruleId", &GuidanceCandidate::rule_id),
    json::required("category", &GuidanceCandidate::category),
    json::required("confidence", &GuidanceCandidate::confidence),
    json::required("title", &GuidanceCandidate::title),
    json::required("reason", &GuidanceCandidate::reason),
    json::required("suggestion", &GuidanceCandidate::suggestion),
    json::required("action", &GuidanceCandidate::action),
    json::required("evidence", &GuidanceCandidate::evidence));

// No field here is optional, nor in the nested candidate, so a record lacking any one of them
// fails to decode.
constexpr auto kGuidance = json::record<Guidance>(
    "Guidance",
    json::required("id", &Guidance::id),
    json::required("eventId", &Guidance::event_id),
    json::required("createdAt", &Guidance::created_at),
    json::required("dedupeKey", &Guidance::dedupe_key),
    json::required("candidate", &Guidance::candidate));

}  // namespace

DADID_JSON_RECORD_IMPL(GuidanceCandidate, kCandidate)
DADID_JSON_RECORD_IMPL(Guidance, kGuidance)

std::expected<Guidance, json::DecodeError> read_guidance(std::string_view text) {
  return json::read_text<Guidance>(text);
}
std::string write_guidance(const Guidance& guidance) { return json::write(guidance); }
std::string write_guidance_list(const std::vector<Guidance>& cards) { return json::write(cards); }

}  // namespace dadid::protocol
