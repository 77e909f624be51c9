#pragma once

// POST /memories/:memory_id/share: one stored memory offered to the
// connected workspace through the sharing gate.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/sharing/upload.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// 200 {"decision":"uploaded"}, 409 {"decision":"needs_review","reason":…},
// 403 {"decision":"blocked","reason":…} or 404 {"error":"not found"}.
Response share_response(const sharing::ShareOutcome& outcome);

// Every failure is 500 "internal: {full text}".
Answer share_memory(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::handlers
