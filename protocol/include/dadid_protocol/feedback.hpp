/*
 * Carries one verdict on a guidance card, tied to the card by guidance_id alone, and declares its
 * JSON conversions. Reading yields a full record or a DecodeError.
 */
#pragma once

#include "dadid_json/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::protocol {

// A developer's verdict on one guidance card.
enum class FeedbackLabel { kAccepted, kWrong, kDismissed, kAlreadyDone, kSnoozed };
constexpr auto json_enum(FeedbackLabel) {
  return json::enum_spec("FeedbackLabel", "accepted", "wrong", "dismissed", "already_done", "snoozed");
}

struct Feedback {
  std::string id;
  std::string guidance_id;
  // A default-built record already counts as accepted, so set the label explicitly.
  FeedbackLabel label = FeedbackLabel::kAccepted;
  std::string created_at;
  // Test for presence, not for emptiness: nullopt and "" compare unequal.
  std::optional<std::string> reason;  // an empty reason is still a reason

  friend bool operator==(const Feedback&, const Feedback&) = default;
};
DADID_JSON_RECORD(Feedback);

std::expected<Feedback, json::DecodeError> read_feedback(std::string_view text);
std::expected<Feedback, json::DecodeError> read_feedback_body(std::string_view body);
std::expected<Feedback, json::DecodeError> read_feedback_value(const nlohmann::json& value);
std::string write_feedback(const Feedback& feedback);

}  // namespace dadid::protocol
