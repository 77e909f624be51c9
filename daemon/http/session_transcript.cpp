#include "daemon/http/session_transcript.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::session_transcript {

Response get_session_transcript(const AppState& state, Request& req) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  if (!state.sessions_pool) return Response::text(500, "agent session store unavailable");
  const store::AgentSessionStore sessions(*state.sessions_pool);
  auto session = sessions.get_session(session_id);
  if (!session) return Response::text(500, "load session: " + session.error().display());
  if (!*session) return Response::text(404, "unknown session '" + session_id + "'");
  auto events = sessions.list_events(session_id);
  if (!events) return Response::text(500, "list session events: " + events.error().display());

  const std::size_t n = events->size();
  const std::size_t skip = n > kTranscriptTurns ? n - kTranscriptTurns : 0;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& turn : turns::derive_turns(*events, skip)) rows.push_back(turns::turn_row(turn));
  nlohmann::json answer = {{"agent", std::string(::dadid::json::to_wire((*session)->agent))},
                           {"sessionId", (*session)->id},
                           {"truncated", n > kTranscriptTurns},
                           {"turns", std::move(rows)}};
  try {
    return Response::json(200, answer.dump());
  } catch (const nlohmann::json::exception& e) {
    return Response::text(500, std::string("encode transcript: ") + e.what());
  }
}

}  // namespace dadid::daemon::http::session_transcript
