#pragma once

// GET /scoring/queue: the scoring worker's status report. Reads only, one
// statement after another without a transaction. Errors are the bare
// message "{step}: {error}" as plain text.

#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::scoring_queue {

using net::server::Request;

// Whether the model judge can run: "available", "runtimeUnverified" (a
// local-slm credential whose origin this process has not verified) or
// "none". Never calls a provider.
std::string_view judge_state(const AppState& state);

Answer scoring_queue(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::scoring_queue
