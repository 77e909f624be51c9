#pragma once

// The frame's own routes: GET /health, GET /status and POST /shutdown.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// 200 {"status":"ok"}; reads nothing and never fails.
Answer health(const AppState& state, Request& req);
// 200 with the live status report; 503 "status reporting not configured"
// without the configuration. Never 500: read failures become a failed check
// or a missing store id.
Answer status(const AppState& state, Request& req);
// Sends the shutdown signal and answers 200 {"status":"shutting_down"} at
// once; 503 "shutdown not available" without a sender.
Answer shutdown(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::handlers
