#pragma once

// A reviewer's approval of one memory snapshot for a workspace, with its
// audit row in the same transaction. An approval never overrides a block
// and uploads nothing itself: the next share of exactly this snapshot
// uploads instead of asking for review.

#include <string>

#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::sharing {

struct ApproveShareRequest {
  std::string memory_id;
  std::string workspace_id;
  std::string approver;  // stored as given
  std::string approved_at;
};

struct ApproveShareOutcome {
  enum class Kind { Approved, NotFound, Blocked };
  Kind kind = Kind::Approved;
  std::string block_label;  // for Blocked
};

// The memory read from `memory`, its source draft and the approval rows
// on `ledger`; nothing is written unless the outcome is Approved.
Result<ApproveShareOutcome> approve_share(const store::LedgerPool& ledger, const memory::MemoryProvider& memory,
                                          const ApproveShareRequest& request);

}  // namespace dadid::daemon::sharing
