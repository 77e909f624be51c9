#pragma once

// Deleting one stored memory: the back end's copy and every record that it
// was shared with, or approved for sharing with, a workspace. The audit chain
// gets an intent row before anything is removed and a completion row after;
// each step commits on its own, so a failure leaves what was done before it
// (an intent row without completion shows a deletion that did not finish).

#include <memory>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/deletion/deletion_audit.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::deletion {

struct MemoryDeleteDeps {
  std::shared_ptr<memory::MemoryProvider> memory;
  // The audit rows and the share markers live on the ledger.
  store::LedgerPool ledger;
  time::Clock clock;
};

// Refuses (Unsupported, nothing written) a back end without lifecycle
// support. `at` stamps both audit rows; the actor is "user:local".
Result<MemoryDeleteOutcome> delete_memory(const memory::MemoryProvider& provider, const store::LedgerPool& ledger,
                                          const std::string& memory_id, const std::string& at);

// Both share markers of the memory, for every workspace, in one BEGIN
// IMMEDIATE transaction: both go or neither does.
// The outcome of deleting the memory named by the `memory_id` parameter
// (write_memory_delete_outcome); the failure of delete_memory unchanged.
Result<WrittenJson> remove_memory(const MemoryDeleteDeps& deps, const net::server::Request& req);

Result<void> withdraw_share_markers(const store::LedgerPool& ledger, std::string_view memory_id);

}  // namespace dadid::daemon::deletion
