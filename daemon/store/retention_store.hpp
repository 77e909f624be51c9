#pragma once

// The age-based deletes of the retention loop. Every statement text is built
// here from a fixed table list and the day count; nothing from outside the
// program reaches the SQL.
//
// The ledger's references (feedback → guidance → events, session events and
// artifacts → sessions) carry no delete action and foreign keys are enforced,
// so children go first and a parent is deleted only once nothing refers to
// it: one old row still referenced never blocks the rest of the pass, and a
// row newer than the cutoff never goes with its parent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store::retention {

// The instant `days` days before the statement runs, in the ledger's
// timestamp form, as an SQLite expression.
std::string cutoff_expr(std::uint32_t days);

struct PruneStatement {
  std::string_view table;
  std::string sql;
};

// Rows a workspace upload still has to send, kept whatever their age while
// that table's upload is on: events past the upload cursor (or parked) and
// feedback still in the outbox.
struct KeepUnsent {
  bool events = false;
  bool feedback = false;
};

// The statements of one pass, in order.
std::vector<PruneStatement> prune_statements(std::uint32_t days, KeepUnsent keep = {});

// Runs one statement in its own implicit transaction; the rows it deleted.
// Failures read "retention delete from {table}: {cause}".
Result<std::uint64_t> delete_where(const LedgerPool& pool, std::string_view sql, std::string_view table);

}  // namespace dadid::daemon::store::retention
