#pragma once

// Deleting one stored memory: the back end's copy and every record that it
// was shared with, or approved for sharing with, a workspace. The audit chain
// gets an intent row before anything is removed and a completion row after;
// each step commits on its own, so a failure leaves what was done before it
// (an intent row without completion shows a deletion that did not finish).

#include <string>

#include "daemon/base/error.hpp"
#include "daemon/deletion/deletion_audit.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::deletion {

// Refuses (Unsupported, nothing written) a back end without lifecycle
// support. `at` stamps both audit rows; the actor is "user:local".
Result<MemoryDeleteOutcome> delete_memory(const memory::MemoryProvider& provider, const store::LedgerPool& ledger,
                                          const std::string& memory_id, const std::string& at);

// Both share markers of the memory, for every workspace, in one BEGIN
// IMMEDIATE transaction: both go or neither does.
Result<void> withdraw_share_markers(const store::LedgerPool& ledger, std::string_view memory_id);

}  // namespace dadid::daemon::deletion
