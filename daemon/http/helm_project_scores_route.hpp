#pragma once

// GET /helm/project-scores: the newest helm judgments, one entry per judged
// session with its repository and worktree; the client groups them.

#include <cstdint>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::helm_project_scores_route {

using net::server::Request;

// Judgments answered at most.
inline constexpr std::int64_t kLimit = 500;

Answer get_project_scores(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::helm_project_scores_route
