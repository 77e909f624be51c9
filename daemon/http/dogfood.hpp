#pragma once

// GET /dogfood/next-action: the next spec-workflow step of each worktree
// project over the newest captured sessions, and the projects grouped by
// repository. Reads only and logs nothing; failures are plain text.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::dogfood {

using net::server::Request;

// 503 "agent session store not wired" without the session store; a ledger
// failure is 500 with the error's display text.
Answer dogfood_next_action(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::dogfood
