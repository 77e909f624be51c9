#pragma once

// GET /deliberation-score: the private reflection on how deliberately the
// ledger's decisions were made, over the whole ledger.

#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::deliberation {

Answer get_deliberation_score(const AppState& state, net::server::Request& req);

}  // namespace dadid::daemon::http::deliberation
