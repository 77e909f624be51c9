#pragma once

// The ledger's schema as ordered forward migrations compiled into the
// program, and the runner that brings a ledger up to the newest one.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

struct Migration {
  std::int64_t version;                   // 1, 2, ... with no gaps
  std::string_view description;           // stored in the history table
  std::string_view sql;                   // the whole script, comments included
  std::array<unsigned char, 48> checksum;  // SHA-384 of the exact bytes of `sql`
};

// All built-in migrations in version order.
const std::vector<Migration>& builtin_migrations();

// Name of the migration-history table.
inline constexpr std::string_view kMigrationHistoryTable = "ledger_migrations";

// Applies every pending migration on `conn`, each in its own transaction, after
// checking the recorded history (partially applied, unknown or modified
// migrations stop the run). Errors are database errors without the "migrate: "
// prefix, which `open_ledger` adds.
Result<void> run_migrations(Connection& conn);

// The same run stopped after `last_version`; lets tests and upgrade checks
// build a ledger as an older build left it.
Result<void> run_migrations_through(Connection& conn, std::int64_t last_version);

}  // namespace dadid::daemon::store
