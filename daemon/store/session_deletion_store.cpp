/*
 * Deletes a session's rows by running the other stores' in-transaction deletes one after another
 * on a single connection, and reports what went. `rows::transaction` supplies the connection and
 * `run_cascade` the steps; the first step that fails ends the run with its error.
 */
#include "daemon/store/session_deletion_store.hpp"

#include <fmt/format.h>

#include "daemon/store/artifact_store.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

Result<SessionCascade> run_cascade(Connection& tx, std::string_view session_id) {
  SessionCascade out;
  DADID_ASSIGN_OR_RETURN(auto draft, DraftStore::delete_for_session_in_tx(tx, session_id));
  out.draft_removed = draft;
  DADID_ASSIGN_OR_RETURN(auto artifacts, ArtifactStore::delete_for_session_in_tx(tx, session_id));
  out.artifacts_removed = static_cast<std::uint64_t>(artifacts);
  DADID_ASSIGN_OR_RETURN(auto session, AgentSessionStore::delete_session_in_tx(tx, session_id));
  out.events_removed = static_cast<std::uint64_t>(session.events);
  // Zero deleted session rows gives false, not an error, and the deletes below still run.
  out.session_removed = session.sessions > 0;
  // The share tables are reached by memory id, not session id: session `abc` becomes `mem_abc`.
  // What these two deletes remove is not reported in the result.
  const std::string memory_id = fmt::format("mem_{}", session_id);
  DADID_TRY(SharedMemoryStore::delete_for_memory_in_tx(tx, memory_id));
  DADID_TRY(ShareApprovalStore::delete_for_memory_in_tx(tx, memory_id));
  return out;
}

}  // namespace

Result<SessionCascade> delete_session_cascade(const LedgerPool& pool, std::string_view session_id) {
  return rows::transaction(pool, {"begin cascade delete tx", "commit cascade delete tx"},
                           [&](Connection& tx) { return run_cascade(tx, session_id); });
}

}  // namespace dadid::daemon::store
