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
  auto draft = DraftStore::delete_for_session_in_tx(tx, session_id);
  if (!draft) return fail(draft.error());
  out.draft_removed = *draft;
  auto artifacts = ArtifactStore::delete_for_session_in_tx(tx, session_id);
  if (!artifacts) return fail(artifacts.error());
  out.artifacts_removed = static_cast<std::uint64_t>(*artifacts);
  auto session = AgentSessionStore::delete_session_in_tx(tx, session_id);
  if (!session) return fail(session.error());
  out.events_removed = static_cast<std::uint64_t>(session->events);
  out.session_removed = session->sessions > 0;
  const std::string memory_id = fmt::format("mem_{}", session_id);
  DADID_TRY(SharedMemoryStore::delete_for_memory_in_tx(tx, memory_id));
  DADID_TRY(ShareApprovalStore::delete_for_memory_in_tx(tx, memory_id));
  return out;
}

}  // namespace

Result<SessionCascade> delete_session_cascade(const LedgerPool& pool, std::string_view session_id) {
  auto conn = rows::acquire(pool, "begin cascade delete tx");
  if (!conn) return fail(conn.error());
  DADID_TRY((*conn)->exec_script("BEGIN IMMEDIATE", "begin cascade delete tx"));
  // Dropping the connection on an early return rolls the transaction back.
  auto out = run_cascade(conn->get(), session_id);
  if (!out) return fail(out.error());
  DADID_TRY((*conn)->exec_script("COMMIT", "commit cascade delete tx"));
  return out;
}

}  // namespace dadid::daemon::store
