#pragma once

// The prior events of one workspace and repository, newest first, as the
// review-before-merge scan walks them. Rows come back undecoded: a row that
// does not decode still tells the scan something (a merge it cannot inspect).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// Where the scan starts: after an event (its id and time; later events and
// events at the same instant with a larger id are excluded), or at an
// instant (events at it included).
struct PriorScopeAnchor {
  std::optional<std::string> event_id;
  std::string occurred_at;
};

struct PriorScopeRow {
  std::string kind;
  std::string raw_json;
};

// At most `limit` rows ordered by time then id, both descending. Failures
// read "list prior scope events: {cause}".
Result<std::vector<PriorScopeRow>> list_prior_scope_rows(Connection& conn, std::string_view workspace_root,
                                                         std::string_view repo, const PriorScopeAnchor& anchor,
                                                         std::int64_t limit);
Result<std::vector<PriorScopeRow>> list_prior_scope_rows(const LedgerPool& pool, std::string_view workspace_root,
                                                         std::string_view repo, const PriorScopeAnchor& anchor,
                                                         std::int64_t limit);

}  // namespace dadid::daemon::store
