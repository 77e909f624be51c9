#pragma once

// The guidance loop for clients: GET /guidance/recent and
// GET /guidance/:event_id read back the cards the ingest pipeline issued;
// POST /feedback records the developer's verdict on one card together with
// its audit row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/feedback.hpp"
#include "dadid_protocol/nudge_mode.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// Cards returned when no limit is asked for, the most ever returned, and
// the window of newest cards the mode filter looks at.
inline constexpr std::uint64_t kDefaultGuidanceLimit = 10;
inline constexpr std::uint64_t kGuidanceWindow = 100;

// The query record of the recent list: both values as text, each once.
struct RecentParams {
  std::optional<std::string> limit;
  std::optional<std::string> mode;
};
std::expected<RecentParams, std::string> read_recent_params(std::string_view query);

// Absent or empty is 0; otherwise an optional "+" and decimal digits that
// fit in 64 bits, or "limit must be a non-negative integer".
std::expected<std::uint64_t, std::string> parse_limit(const std::optional<std::string>& text);
// Absent or empty is verbose; otherwise a NudgeMode spelling, or
// "mode must be one of verbose|high, balanced|medium, quiet|low".
std::expected<protocol::NudgeMode, std::string> parse_mode(const std::optional<std::string>& text);

// Newest first: at most `limit` (0 → 10, capped at 100) of the 100 newest
// cards that the mode keeps.
Answer list_recent_guidance(const AppState& state, Request& req, const RecentParams& params);
// The event's cards, oldest first; an unknown event has none.
Answer list_guidance_for_event(const AppState& state, Request& req);
// The feedback row and its audit row in one transaction; the feedback back.
Answer record_feedback(const AppState& state, Request& req, protocol::Feedback& feedback);

}  // namespace dadid::daemon::http::handlers
