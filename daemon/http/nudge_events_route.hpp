#pragma once

// The query of GET /nudge/events (daemon/steering/nudge_events.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "daemon/steering/nudge_events.hpp"

namespace dadid::daemon::http::nudge_events_route {

// The query's "limit" as a signed 64-bit integer; other keys are ignored.
std::expected<nudge_events::EventsQuery, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::nudge_events_route
