#include "daemon/http/guidance.hpp"

#include <algorithm>
#include <limits>

#include "dadid_protocol/guidance.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/guidance_store.hpp"

namespace dadid::daemon::http::handlers {

std::expected<RecentParams, std::string> read_recent_params(std::string_view query) {
  RecentParams params;
  DADID_ASSIGN_OR_RETURN(params.limit, query_form::find_value(query, "limit"));
  DADID_ASSIGN_OR_RETURN(params.mode, query_form::find_value(query, "mode"));
  return params;
}

std::expected<std::uint64_t, std::string> parse_limit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  const auto refused = std::unexpected(std::string("limit must be a non-negative integer"));
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return refused;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<protocol::NudgeMode, std::string> parse_mode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return protocol::NudgeMode::kVerbose;
  if (auto mode = protocol::nudge_mode_from_wire(*text)) return *mode;
  return std::unexpected(std::string("mode must be one of verbose|high, balanced|medium, quiet|low"));
}

Answer list_recent_guidance(const AppState& state, Request&, const RecentParams& params) {
  const auto limit = parse_limit(params.limit);
  if (!limit) return std::unexpected(ErrorAnswer::text(400, limit.error()));
  const auto mode = parse_mode(params.mode);
  if (!mode) return std::unexpected(ErrorAnswer::text(400, mode.error()));
  const std::uint64_t wanted = *limit == 0 ? kDefaultGuidanceLimit : std::min(*limit, kGuidanceWindow);
  // The filter runs over a fixed window of the newest cards, so a strict
  // mode never digs past the 100 newest cards of any confidence.
  DADID_ASSIGN_OR_RETURN(auto window,
                         store::GuidanceStore(state.ledger).list_recent(static_cast<std::int64_t>(kGuidanceWindow)));
  std::vector<protocol::Guidance> kept;
  for (auto& card : window) {
    if (kept.size() == wanted) break;
    if (protocol::nudge_mode_keeps(*mode, card.candidate.confidence)) kept.push_back(std::move(card));
  }
  return Response::json(200, protocol::write_guidance_list(kept));
}

Answer list_guidance_for_event(const AppState& state, Request& req) {
  const std::string* event_id = req.param("event_id");
  DADID_ASSIGN_OR_RETURN(auto cards,
                         store::GuidanceStore(state.ledger).list_for_event(event_id ? *event_id : std::string()));
  return Response::json(200, protocol::write_guidance_list(cards));
}

Answer record_feedback(const AppState& state, Request&, protocol::Feedback& feedback) {
  if (!state.pipeline) return std::unexpected(ApiError::internal("pipeline unavailable"));
  // Refused as the body decoder refuses a field it cannot read.
  if (auto field = pipeline::feedback_field_error(feedback)) {
    return std::unexpected(
        ErrorAnswer::text(422, "Failed to deserialize the JSON body into the target type: " + field->text()));
  }
  DADID_ASSIGN_OR_RETURN(auto recorded, state.pipeline->record_feedback(std::move(feedback)));
  return Response::json(200, protocol::write_feedback(recorded));
}

}  // namespace dadid::daemon::http::handlers
