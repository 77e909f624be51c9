#pragma once

// GET /sessions/:session_id/transcript: the last 500 derived turns of a
// session, numbered by their place in the whole session.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::session_transcript {

using net::server::Request;
using net::server::Response;

inline constexpr std::size_t kTranscriptTurns = 500;

Answer get_session_transcript(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::session_transcript
