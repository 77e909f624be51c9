/*
 * Answers one session's transcript as JSON. The session is looked up before its events, so an
 * unknown id is a 404 while a failed read of either is a 500 naming the step. The events then
 * become derived turns, and only the last of them are written out.
 */
#include "daemon/http/session_transcript.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::session_transcript {

Answer get_session_transcript(const AppState& state, Request& req) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  const store::AgentSessionStore sessions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto session, or_text(sessions.get_session(session_id), 500, "load session: "));
  if (!session) return std::unexpected(ErrorAnswer::text(404, "unknown session '" + session_id + "'"));
  DADID_ASSIGN_OR_RETURN(const auto events, or_text(sessions.list_events(session_id), 500, "list session events: "));

  const std::size_t n = events.size();
  // The sizes are unsigned, so the subtraction runs only when it cannot wrap: 620 events skip 120,
  // while 500 or fewer skip none. The whole event list is still passed on, because turns are
  // numbered from the session's start.
  const std::size_t skip = n > kTranscriptTurns ? n - kTranscriptTurns : 0;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& turn : turns::derive_turns(events, skip)) rows.push_back(turns::turn_row(turn));
  nlohmann::json answer = {{"agent", std::string(::dadid::json::to_wire(session->agent))},
                           {"sessionId", session->id},
                           {"truncated", n > kTranscriptTurns},
                           {"turns", std::move(rows)}};
  // dump() throws on text that is not valid UTF-8; caught here, that becomes a 500 answer instead
  // of an exception leaving the handler.
  try {
    return Response::json(200, answer.dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ErrorAnswer::text(500, std::string("encode transcript: ") + e.what()));
  }
}

}  // namespace dadid::daemon::http::session_transcript
