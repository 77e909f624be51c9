#pragma once

// GET /stats/daily: per local day of the last 366 with gated helm
// judgments, how many sessions were judged and their average score.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::stats {

using net::server::Request;

// Local days the answer covers at most.
inline constexpr std::int64_t kStatsWindowDays = 366;

Answer daily_stats(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::stats
