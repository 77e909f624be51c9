#pragma once

// GET /nudge/events: the nudges recorded, newest first. The limit defaults
// to 200 and is held within 0..1,000; 0 reads nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::nudge_events_route {

using net::server::Request;

inline constexpr std::int64_t kDefaultLimit = 200;
inline constexpr std::int64_t kMaxLimit = 1'000;

struct EventsQuery {
  std::optional<std::int64_t> limit;
};

// The query's "limit" as a signed 64-bit integer; other keys are ignored.
std::expected<EventsQuery, std::string> read_query(std::string_view query);

// 200 {"events": [...], "limit": n}; 500 "read nudge events: {error}".
Answer get_nudge_events(const AppState& state, Request& req, const EventsQuery& query);

}  // namespace dadid::daemon::http::nudge_events_route
