#pragma once

// The capture intake of agent sessions: POST /sessions (announce or update a
// session, link it to its repository) and POST /sessions/:session_id/events
// (append one event; for a prompt, the live features: stream, scoring queue,
// and steering's nudge and codify proposal).

#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/stream/stream_event.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

Answer ingest_session(const AppState& state, Request& req, protocol::AgentSession& session);
Answer ingest_session_event(const AppState& state, Request& req, protocol::AgentSessionEvent& event);
// The same on the network thread, which never waits: an event is handed to
// the intake writer and answered once committed (a prompt's steering then
// runs on the follow-up pool). Without that pool a prompt is left to
// `ingest_session_event`, which takes over the decoded event.
std::optional<Answer> ingest_session_event_now(const AppState& state, Request& req,
                                               protocol::AgentSessionEvent& event);

// Links the session to the repository of its worktree; logs and goes on.
void link_session_repository(const store::LedgerPool& pool, const protocol::AgentSession& session);

// The 400 answer text when a prompt reports another host than its session's.
std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session);

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session);

}  // namespace dadid::daemon::http::handlers
