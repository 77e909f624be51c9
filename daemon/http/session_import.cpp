#include "daemon/http/session_import.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/extract_on_close.hpp"
#include "daemon/http/session_intake.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::handlers {

namespace {

constexpr auto kImportSessionRequest = json::record<ImportSessionRequest>(
    "ImportSessionRequest", json::required("session", &ImportSessionRequest::session),
    json::defaulted("events", &ImportSessionRequest::events));

}  // namespace

DADID_JSON_RECORD_IMPL(ImportSessionRequest, kImportSessionRequest)

std::optional<std::string> check_import_session_body(std::string_view body) {
  auto r = json::read_body<ImportSessionRequest>(body);
  if (!r) return r.error().text();
  return std::nullopt;
}

Result<protocol::SessionMemoryDraft> import_session_inner(const AppState& state,
                                                          const protocol::AgentSession& session,
                                                          const std::vector<protocol::AgentSessionEvent>& events) {
  if (!state.sessions_pool) return std::unexpected(DaemonError::database("agent session store unavailable"));
  const store::AgentSessionStore sessions(*state.sessions_pool);
  DADID_TRY(sessions.upsert_session(session));
  if (session.worktree_path) link_session_repository(*state.sessions_pool, session);
  for (const auto& event : events) DADID_TRY(sessions.import_event(event));
  DADID_TRY(extract_on_close(state, session));
  if (!state.store_pool) return std::unexpected(DaemonError::database("draft store unavailable"));
  const std::string draft_id = "draft_" + session.id;
  auto draft = store::DraftStore(*state.store_pool).get(draft_id);
  if (!draft) return std::unexpected(draft.error());
  if (!*draft) return std::unexpected(DaemonError::database("import draft " + draft_id + " missing after extract"));
  return std::move(**draft);
}

Response import_session(const AppState& state, Request& req) {
  auto request = json::read_body<ImportSessionRequest>(req.body);
  if (!request)
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + request.error().text());
  // An imported session is always closed and always says where it came from.
  request->session.origin = protocol::SessionOrigin::kImport;
  if (!request->session.ended_at) request->session.ended_at = request->session.started_at;
  auto draft = import_session_inner(state, request->session, request->events);
  if (!draft) return map_extract_error(draft.error());
  return Response::json(200, protocol::write_session_memory_draft(*draft));
}

}  // namespace dadid::daemon::http::handlers
