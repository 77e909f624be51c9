#pragma once

// The rows of the start-up authorship backfill: stored prompt events without
// an authorship verdict, read page by page in id order, and the guarded write
// of a backfilled verdict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store::prompt_backfill {

struct UnclassifiedPrompt {
  std::string id;
  // `$.authorSignals.parentSessionId` of the stored record, when present.
  std::optional<std::string> parent_session_id;
};

// Up to `limit` prompt events of `kind` whose authorship column is NULL, in
// id order, with ids after `after_id` when given: paging by id visits every
// row once even when some rows stay unclassified.
Result<std::vector<UnclassifiedPrompt>> list_unclassified(const LedgerPool& pool, std::string_view kind,
                                                          const std::optional<std::string>& after_id,
                                                          std::int64_t limit);

// Stores the verdict in the record and the column, unless the row gained a
// verdict meanwhile or its record holds a declared one. True when the row
// changed. Failure "backfill authorship: {}".
Result<bool> write_verdict(const LedgerPool& pool, std::string_view id, std::string_view verdict_json,
                           std::string_view authorship);

}  // namespace dadid::daemon::store::prompt_backfill
