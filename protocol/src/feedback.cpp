/*
 * Maps Feedback to and from JSON through a single record table, in which reason is the only field
 * that may be left out. The three readers differ just in the input they take, and each returns
 * either the whole record or a DecodeError.
 */
#include "dadid_protocol/feedback.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kFeedback = json::record<Feedback>(
    "Feedback",
    json::required("id", &Feedback::id),
    json::required("guidanceId", &Feedback::guidance_id),
    json::required("label", &Feedback::label),
    json::required("createdAt", &Feedback::created_at),
    json::optional("reason", &Feedback::reason));

}  // namespace

DADID_JSON_RECORD_IMPL(Feedback, kFeedback)

std::expected<Feedback, json::DecodeError> read_feedback(std::string_view text) {
  return json::read_text<Feedback>(text);
}
std::expected<Feedback, json::DecodeError> read_feedback_body(std::string_view body) {
  return json::read_body<Feedback>(body);
}
std::expected<Feedback, json::DecodeError> read_feedback_value(const nlohmann::json& value) {
  return json::read_value<Feedback>(value);
}
std::string write_feedback(const Feedback& feedback) { return json::write(feedback); }

}  // namespace dadid::protocol
