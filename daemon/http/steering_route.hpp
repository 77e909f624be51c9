#pragma once

// The steering views: one session's full analysis, and a glance over the
// ten newest sessions with today's prompt counts by author. Nothing is
// stored; every request analyses the ledger afresh.

#include <span>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::steering_route {

using net::server::Request;

// Sessions the overview reads, newest first.
inline constexpr std::int64_t kTodaySessions = 10;

// {"cadence","recorded","reviewGates","signals","state"} of a session's turns.
nlohmann::json steering_body(std::span<const turns::DerivedTurn> turns);

Answer session_steering(const AppState& state, Request& req);
Answer steering_today(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::steering_route
