#pragma once

// The ledger side of linking stored sessions to their repositories: the
// cursor of the repair passes and the session rows still without one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Where the last full pass stopped; empty when a pass starts from the top.
Result<std::string> read_repository_repair_cursor(const LedgerPool& pool);
// Stores the cursor with the current time.
Result<void> write_repository_repair_cursor(const LedgerPool& pool, std::string_view cursor);

// At most `limit` distinct worktree paths of sessions without a repository,
// after `cursor` in byte order.
Result<std::vector<std::string>> list_unlinked_worktrees(const LedgerPool& pool, std::string_view cursor,
                                                         std::int64_t limit);
// How many distinct such paths come after `cursor`.
Result<std::int64_t> count_unlinked_worktrees_after(const LedgerPool& pool, std::string_view cursor);

// Links every session of the worktree path that has no repository yet;
// returns how many rows changed.
Result<std::int64_t> link_worktree_sessions(const LedgerPool& pool, std::string_view repository_id,
                                            std::string_view worktree_path);

}  // namespace dadid::daemon::store
