/*
 * Lists recent sessions and deletes single ones. A deletion is bracketed by two audit entries: the
 * intent is appended before anything is removed, the completion after the cascade, carrying what
 * was actually removed. The steps in between share no transaction; each one runs only if the one
 * before succeeded, and the first error becomes the answer.
 */
#include "daemon/http/session_admin.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/deletion/deletion_audit.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/session_deletion_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

namespace {

constexpr std::int64_t kListLimit = 100;
constexpr std::string_view kActor = "user:local";

}  // namespace

// Checks memory before artifacts, so with both missing the memory error is the one reported. The
// ledger-backed stores need no check, as they are built here from the state's ledger.
std::expected<DeletionStores, ApiError> deletion_stores(const AppState& state) {
  if (!state.memory) return std::unexpected(ApiError::internal("memory provider unavailable"));
  if (!state.artifacts) return std::unexpected(ApiError::internal("artifact store unavailable"));
  return DeletionStores{state.memory,
                        state.ledger,
                        store::AgentSessionStore(state.ledger),
                        *state.artifacts,
                        store::DraftStore(state.ledger),
                        state.ledger};
}

Answer list_sessions(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto rows, or_internal(store::AgentSessionStore(state.ledger).list_recent_sessions(kListLimit),
                                                      "list sessions: "));
  nlohmann::json sessions = nlohmann::json::array();
  // Generic maps: keys in byte order, absent optional keys omitted.
  for (const auto& s : rows) sessions.push_back(protocol::to_value(s));
  nlohmann::json body = nlohmann::json::object();
  body["sessions"] = std::move(sessions);
  return Response::json(200, json::write_value(body));
}

Answer delete_session(const AppState& state, Request& req) {
  // A missing path parameter becomes the empty string rather than a null dereference.
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  DADID_ASSIGN_OR_RETURN(const auto stores, deletion_stores(state));
  // Shared by the intent and the completion entry, so both carry the time the deletion began.
  const std::string at = time::now_rfc3339_millis();

  // If the intent cannot be recorded, the request ends here with nothing deleted.
  DADID_TRY(deletion::append_delete_audit(stores.audit, deletion::DeleteAuditArgs::intent(
                                                          protocol::AuditAction::kSessionDeleted, session_id,
                                                          std::string(kActor), at)));

  deletion::DeleteOutcome outcome;
  outcome.session_id = session_id;
  // A provider without lifecycle support is not asked to delete. The memory then stays marked as
  // not removed, and the completion entry is told through its last argument.
  const bool lifecycle = stores.memory->capabilities().supports_lifecycle;
  if (lifecycle) {
    // The memory goes first and is not restored when the cascade fails.
    DADID_TRY(stores.memory->delete_(fmt::format("mem_{}", session_id)));
    outcome.memory_removed = true;
  }

  // The outcome is filled from what the cascade reports, not assumed from its success.
  DADID_ASSIGN_OR_RETURN(const auto cascade, store::delete_session_cascade(stores.cascade, session_id));
  outcome.draft_removed = cascade.draft_removed;
  outcome.artifacts_removed = cascade.artifacts_removed;
  outcome.events_removed = cascade.events_removed;
  outcome.session_removed = cascade.session_removed;

  // An intent without a matching completion therefore means that a later step failed.
  DADID_TRY(deletion::append_delete_audit(
      stores.audit, deletion::completion_args(session_id, std::string(kActor), at, outcome, !lifecycle)));
  return Response::json(200, deletion::write_delete_outcome(outcome));
}

}  // namespace dadid::daemon::http::handlers
