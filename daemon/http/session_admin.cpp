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

Response internal(std::string message) { return text_error(ApiError::internal(std::move(message))); }

}  // namespace

std::expected<DeletionStores, ApiError> deletion_stores(const AppState& state) {
  if (!state.audit_pool) return std::unexpected(ApiError::internal("audit store unavailable"));
  if (!state.memory) return std::unexpected(ApiError::internal("memory provider unavailable"));
  if (!state.sessions_pool) return std::unexpected(ApiError::internal("agent session store unavailable"));
  if (!state.artifacts) return std::unexpected(ApiError::internal("artifact store unavailable"));
  if (!state.store_pool) return std::unexpected(ApiError::internal("draft store unavailable"));
  return DeletionStores{state.memory,
                        *state.audit_pool,
                        store::AgentSessionStore(*state.sessions_pool),
                        *state.artifacts,
                        store::DraftStore(*state.store_pool),
                        *state.audit_pool};
}

Response list_sessions(const AppState& state, Request&) {
  nlohmann::json sessions = nlohmann::json::array();
  if (state.sessions_pool) {
    auto rows = store::AgentSessionStore(*state.sessions_pool).list_recent_sessions(kListLimit);
    if (!rows) return internal("list sessions: " + rows.error().display());
    // Generic maps: keys in byte order, absent optional keys omitted.
    for (const auto& s : *rows) sessions.push_back(protocol::to_value(s));
  }
  nlohmann::json body = nlohmann::json::object();
  body["sessions"] = std::move(sessions);
  return Response::json(200, json::write_value(body));
}

Response delete_session(const AppState& state, Request& req) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  auto stores = deletion_stores(state);
  if (!stores) return text_error(stores.error());
  const std::string at = time::now_rfc3339_millis();

  auto intent = deletion::append_delete_audit(
      stores->audit, deletion::DeleteAuditArgs::intent(protocol::AuditAction::kSessionDeleted, session_id,
                                                       std::string(kActor), at));
  if (!intent) return internal(intent.error().display());

  deletion::DeleteOutcome outcome;
  outcome.session_id = session_id;
  const bool lifecycle = stores->memory->capabilities().supports_lifecycle;
  if (lifecycle) {
    // The memory goes first and is not restored when the cascade fails.
    if (auto r = stores->memory->delete_(fmt::format("mem_{}", session_id)); !r)
      return internal(r.error().display());
    outcome.memory_removed = true;
  }

  auto cascade = store::delete_session_cascade(stores->cascade, session_id);
  if (!cascade) return internal(cascade.error().display());
  outcome.draft_removed = cascade->draft_removed;
  outcome.artifacts_removed = cascade->artifacts_removed;
  outcome.events_removed = cascade->events_removed;
  outcome.session_removed = cascade->session_removed;

  auto done = deletion::append_delete_audit(
      stores->audit, deletion::completion_args(session_id, std::string(kActor), at, outcome, !lifecycle));
  if (!done) return internal(done.error().display());
  return Response::json(200, deletion::write_delete_outcome(outcome));
}

}  // namespace dadid::daemon::http::handlers
