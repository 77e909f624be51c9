/*
 * Lists recent sessions and deletes single ones, answering both as JSON. A deletion runs as intent
 * row, memory back end, ledger cascade, completion row, and a failed step returns at once, so the
 * completion row is reached only when the others went through. The outcome is filled in along the
 * way and feeds both the completion evidence and the answer.
 */
#include "daemon/deletion/session_admin.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/deletion/deletion_audit.hpp"
#include "daemon/store/session_deletion_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::deletion {

namespace {

constexpr std::int64_t kSessionListLimit = 100;
constexpr std::string_view kSessionAdminActor = "user:local";

}  // namespace

Result<WrittenJson> list_sessions(const SessionListDeps& deps, const net::server::Request&) {
  DADID_ASSIGN_OR_RETURN(const auto rows, store::AgentSessionStore(deps.ledger).list_recent_sessions(kSessionListLimit));
  // An explicit array, so that no sessions gives [] and not null.
  nlohmann::json sessions = nlohmann::json::array();
  // Generic maps: keys in byte order, absent optional keys omitted.
  for (const auto& s : rows) sessions.push_back(protocol::to_value(s));
  nlohmann::json body = nlohmann::json::object();
  body["sessions"] = std::move(sessions);
  return WrittenJson{json::write_value(body)};
}

Result<WrittenJson> delete_session(const SessionAdminDeps& deps, const net::server::Request& req) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  // Read once, so that both audit rows carry the same time.
  const std::string at = deps.clock();

  DADID_TRY(append_delete_audit(deps.ledger, DeleteAuditArgs::intent(protocol::AuditAction::kSessionDeleted, session_id,
                                                                     std::string(kSessionAdminActor), at)));

  DeleteOutcome outcome;
  outcome.session_id = session_id;
  // Without lifecycle support the memory step is skipped and the deletion goes on, unlike
  // delete_memory, which refuses. The answer then has memoryRemoved false and the completion row
  // says "pending_unsupported".
  const bool lifecycle = deps.memory->capabilities().supports_lifecycle;
  if (lifecycle) {
    // The session's memory is addressed by a derived id: session "abc" has "mem_abc". A failure
    // here returns before the cascade, with the session's ledger rows still in place.
    DADID_TRY(deps.memory->delete_(fmt::format("mem_{}", session_id)));
    outcome.memory_removed = true;
  }

  DADID_ASSIGN_OR_RETURN(const auto cascade, store::delete_session_cascade(deps.ledger, session_id));
  outcome.draft_removed = cascade.draft_removed;
  outcome.artifacts_removed = cascade.artifacts_removed;
  outcome.events_removed = cascade.events_removed;
  outcome.session_removed = cascade.session_removed;

  DADID_TRY(append_delete_audit(
      deps.ledger, completion_args(session_id, std::string(kSessionAdminActor), at, outcome, !lifecycle)));
  return WrittenJson{write_delete_outcome(outcome)};
}

}  // namespace dadid::daemon::deletion
