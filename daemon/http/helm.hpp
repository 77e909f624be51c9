#pragma once

// GET /sessions/:session_id/helm: the stored helm rubric judgment of one
// session, or {"judged": false}.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::helm {

using net::server::Request;

Answer get_helm_judgment(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::helm
