#pragma once

// The next-action answer as every front end asks for it: over one
// worktree's sessions when a path is named, else over the newest sessions
// through the kept answer. Reads only and logs nothing; failures are the
// ledger's own DaemonErrors, unchanged.

#include <memory>
#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/dogfood/next_action_cache.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::dogfood {

struct NextActionDeps {
  store::LedgerPool ledger;
  // The answer over the newest sessions, kept between writes to `ledger`.
  std::shared_ptr<NextActionCache> recent;
};

// Which sessions are judged: one worktree's (the path as the grouping
// normalises it), or the newest.
struct NextActionScope {
  std::optional<std::string> worktree_path;
};

Result<service::DogfoodNextActionResponse> next_action(const NextActionDeps& deps, const net::server::Request& req,
                                                       const NextActionScope& scope);

}  // namespace dadid::daemon::dogfood
