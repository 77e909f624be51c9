/*
 * Deletes one memory from the back end and then its share markers from the ledger, between two
 * audit rows. remove_memory takes the id from the request and the time from the clock, and
 * delete_memory runs the steps in order, stopping at the first failure.
 */
#include "daemon/deletion/memory_deletion.hpp"

#include <fmt/format.h>

#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::deletion {

namespace {

constexpr std::string_view kActor = "user:local";

}  // namespace

Result<void> withdraw_share_markers(const store::LedgerPool& ledger, std::string_view memory_id) {
  return store::rows::transaction(ledger, {"begin share-auth clear tx", "commit share-auth clear tx"},
                                  [&](store::Connection& tx) -> Result<void> {
                                    DADID_TRY(store::SharedMemoryStore::delete_for_memory_in_tx(tx, memory_id));
                                    return store::ShareApprovalStore::delete_for_memory_in_tx(tx, memory_id);
                                  });
}

Result<MemoryDeleteOutcome> delete_memory(const memory::MemoryProvider& provider, const store::LedgerPool& ledger,
                                          const std::string& memory_id, const std::string& at) {
  // Checked before the intent row, so a refused deletion leaves no trace on the chain.
  const auto caps = provider.capabilities();
  if (!caps.supports_lifecycle) {
    return fail(DaemonError::unsupported(
        fmt::format("delete_memory: provider '{}' has no lifecycle support", caps.name)));
  }
  // Kept and used again for the completion row: replacing the evidence alone leaves action,
  // target, actor and time the same in both rows.
  auto args = DeleteAuditArgs::intent(protocol::AuditAction::kMemoryDeleted, memory_id, std::string(kActor), at);
  DADID_TRY(append_delete_audit(ledger, args));
  DADID_TRY(provider.delete_(memory_id));
  DADID_TRY(withdraw_share_markers(ledger, memory_id));
  args.evidence = {phase_ref(true), url_ref("memory", "removed")};
  DADID_TRY(append_delete_audit(ledger, args));
  return MemoryDeleteOutcome{memory_id, true};
}

// A missing parameter becomes an empty id, which is passed on and not refused here. The clock is
// read once per request.
Result<WrittenJson> remove_memory(const MemoryDeleteDeps& deps, const net::server::Request& req) {
  const std::string* memory_id = req.param("memory_id");
  DADID_ASSIGN_OR_RETURN(const auto outcome,
                         delete_memory(*deps.memory, deps.ledger, memory_id ? *memory_id : std::string(), deps.clock()));
  return WrittenJson{write_memory_delete_outcome(outcome)};
}

}  // namespace dadid::daemon::deletion
