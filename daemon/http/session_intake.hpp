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

// Texts as the intake stores them. A client that redacted nothing says so
// with the policy "none" (or none at all); the daemon then redacts the
// session's title as transcript capture does and records that policy.
// Event summaries are always redacted (an event names no policy, and its
// session is not read on the way in); a redacted text stays within its
// record's cap.
void redact_session_texts(protocol::AgentSession& session);
void redact_event_texts(protocol::AgentSessionEvent& event);

// Links the session to the repository of its worktree; logs and goes on.
void link_session_repository(const store::LedgerPool& pool, const protocol::AgentSession& session);

// The 400 answer text when a prompt reports another host than its session's.
std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session);

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session);

}  // namespace dadid::daemon::http::handlers
