#pragma once

// The Git sensors' watermark across restarts: it lives in memory while the
// daemon runs and is carried by the ledger's own Git events between runs.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// The commit of the newest Git event (commit or merge) recorded for the
// checkout at `workspace_root`; nothing when there is none. Database error
// "latest_git_commit_for_workspace: {}".
Result<std::optional<std::string>> latest_git_commit_for_workspace(const LedgerPool& pool,
                                                                   std::string_view workspace_root);

}  // namespace dadid::daemon::store
