#pragma once

// GET /pause/experiment: settles every trial whose 14-day window has closed,
// then reports the self-experiment from the outcome tallies, the 200 most
// recent trials and the consent. Errors are plain text "pause experiment:
// {error}" (500).

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::pause_experiment_route {

using net::server::Request;

// Trials handed to the report.
inline constexpr std::int64_t kReportedTrials = 200;

Answer get_pause_experiment(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::pause_experiment_route
