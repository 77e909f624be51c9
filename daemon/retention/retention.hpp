#pragma once

// Age-based pruning of the ledger when `retention_days` is set: one pass at
// once, then one every six hours, on a ledger pool of its own.

#include <chrono>
#include <cstdint>
#include <functional>

#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/store/retention_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::retention {

inline constexpr std::chrono::seconds kSweepInterval{21'600};

// One pass: every prune statement in order; the rows deleted in all. The
// first failing statement ends the pass (earlier deletes stay committed).
// `stop`, when given, is asked between statements.
// `keep` spares the rows a workspace upload has yet to send.
Result<std::uint64_t> prune_once(const store::LedgerPool& pool, std::uint32_t retention_days,
                                 const std::function<bool()>& stop = {}, store::retention::KeepUnsent keep = {});

// Blocks until shutdown; a failed pass is logged and retried at the next
// interval. `interval` exists for tests; the daemon uses the default.
void run_retention_loop(const store::LedgerPool& pool, std::uint32_t retention_days, const ShutdownReceiver& shutdown,
                        std::chrono::milliseconds interval = kSweepInterval, store::retention::KeepUnsent keep = {});

}  // namespace dadid::daemon::retention
