/*
 * Takes a whole session with its events, normalises and redacts it, stores it and answers with its
 * draft. The handler does the changes to the request; the shared inner function stores what it is
 * given, so its callers must have redacted the texts already. Session, events, extraction and
 * draft lookup run in that order.
 */
#include "daemon/http/session_import.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/http/extract_on_close.hpp"
#include "daemon/http/session_intake.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::handlers {

namespace {

// Only the session is required; a body without events imports a session with an empty list.
constexpr auto kImportSessionRequest = json::record<ImportSessionRequest>(
    "ImportSessionRequest", json::required("session", &ImportSessionRequest::session),
    json::defaulted("events", &ImportSessionRequest::events));

}  // namespace

DADID_JSON_RECORD_IMPL(ImportSessionRequest, kImportSessionRequest)

Result<protocol::SessionMemoryDraft> import_session_inner(const AppState& state,
                                                          const protocol::AgentSession& session,
                                                          const std::vector<protocol::AgentSessionEvent>& events) {
  const store::AgentSessionStore sessions(state.ledger);
  DADID_TRY(sessions.upsert_session(session));
  if (session.worktree_path) link_session_repository(state.ledger, session);
  for (const auto& event : events) DADID_TRY(sessions.import_event(event));
  // Runs after the last event is stored, and must come before the lookup below, which expects the
  // draft to exist.
  DADID_TRY(extract_on_close(state, session));
  // The id is derived from the session, not returned by the extraction: session "s1" has draft
  // "draft_s1".
  const std::string draft_id = "draft_" + session.id;
  DADID_ASSIGN_OR_RETURN(auto draft, store::DraftStore(state.ledger).get(draft_id));
  if (!draft) return fail(DaemonError::database("import draft " + draft_id + " missing after extract"));
  return std::move(*draft);
}

Answer import_session(const AppState& state, Request&, ImportSessionRequest& request) {
  // An imported session is always closed and always says where it came from.
  request.session.origin = protocol::SessionOrigin::kImport;
  // An end time that was sent is kept; a missing one becomes the start time, giving a session of
  // zero length.
  if (!request.session.ended_at) request.session.ended_at = request.session.started_at;
  redact_session_texts(request.session);
  for (auto& event : request.events) redact_event_texts(event);
  auto draft = import_session_inner(state, request.session, request.events);
  if (!draft) return std::unexpected(extract_failed(draft.error()));
  return Response::json(200, protocol::write_session_memory_draft(*draft));
}

}  // namespace dadid::daemon::http::handlers
