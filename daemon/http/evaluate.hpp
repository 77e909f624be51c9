#pragma once

// POST /sessions/:session_id/evaluate: the scoring worker's whole pass for
// one session, run inside the request (turn scores, then the helm judgment),
// answered with what the ledger now holds for the session. Every failure of
// the pass is 500 here, a provider's fault included.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::evaluate {

using net::server::Request;

Answer evaluate_session(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::evaluate
