#pragma once

// The capture intake routes over the intake feature (daemon/intake/):
// POST /sessions and POST /sessions/:session_id/events. An event is
// answered from the network thread's side without waiting: it is handed to
// the intake writer and answered once committed (a prompt's steering then
// runs on the follow-up pool).

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

Answer ingest_session(const AppState& state, Request& req, protocol::AgentSession& session);
Answer ingest_session_event(const AppState& state, Request& req, protocol::AgentSessionEvent& event);

}  // namespace dadid::daemon::http::handlers
