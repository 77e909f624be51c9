/*
 * Brings the ledger's schema up to a given version by running the built-in migrations that its
 * history table does not list, in ascending order. The history is checked before anything is
 * applied: a row marked as failed or a version unknown to this program ends the run. Each
 * migration then commits on its own, so a run that fails midway keeps the ones before it and the
 * next run continues from there.
 */
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <span>

#include "daemon/store/sqlite/migrations.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kAnyFailure = "while executing migrations";

// The script and its history row share one transaction, so neither is stored without the other.
// The row starts with an execution time of -1 because the measured time includes the commit. If
// the later update fails, the caller gets an error, but the migration stays applied and the next
// run skips it.
Result<void> apply_one(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  DADID_TRY(in_immediate_transaction(conn, {kAnyFailure, kAnyFailure}, [&](Connection& tx) -> Result<void> {
    DADID_TRY(tx.exec_script(m.sql, fmt::format("while executing migration {}", m.version)));
    DADID_ASSIGN_OR_RETURN(auto insert, tx.prepare("INSERT INTO ledger_migrations (version, description, success, "
                                                   "checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
                                                   std::string(kAnyFailure)));
    DADID_TRY(insert.bind_all(m.version, m.description, std::span<const unsigned char>(m.checksum)));
    return insert.run();
  }));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  DADID_ASSIGN_OR_RETURN(auto update, conn.prepare("UPDATE ledger_migrations SET execution_time = ? WHERE version = ?",
                                                   std::string(kAnyFailure)));
  DADID_TRY(update.bind_all(static_cast<std::int64_t>(elapsed), m.version));
  return update.run();
}

}  // namespace

Result<void> run_migrations(Connection& conn) {
  // The count serves as the last version, which relies on the versions being numbered from 1
  // without gaps.
  return run_migrations_through(conn, static_cast<std::int64_t>(builtin_migrations().size()));
}

// A `last_version` of 0 only creates the history table and checks it.
Result<void> run_migrations_through(Connection& conn, std::int64_t last_version) {
  DADID_TRY(
      conn.exec_script("CREATE TABLE IF NOT EXISTS ledger_migrations (\n"
                       "    version BIGINT PRIMARY KEY,\n"
                       "    description TEXT NOT NULL,\n"
                       "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                       "    success BOOLEAN NOT NULL,\n"
                       "    checksum BLOB NOT NULL,\n"
                       "    execution_time BIGINT NOT NULL\n"
                       ")",
                       kAnyFailure));

  {
    DADID_ASSIGN_OR_RETURN(
        auto dirty, conn.prepare("SELECT version FROM ledger_migrations WHERE success = false ORDER BY version LIMIT 1",
                                 std::string(kAnyFailure)));
    DADID_ASSIGN_OR_RETURN(auto row, dirty.step());
    if (row) {
      return fail(
          DaemonError::database(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                            dirty.column_int64(0), kMigrationHistoryTable)));
    }
  }

  // Read in full before the first migration runs, so no query on the history table is still being
  // stepped while scripts change the schema.
  std::map<std::int64_t, std::vector<unsigned char>> applied;
  {
    DADID_ASSIGN_OR_RETURN(auto list, conn.prepare("SELECT version, checksum FROM ledger_migrations ORDER BY version",
                                                   std::string(kAnyFailure)));
    for (;;) {
      DADID_ASSIGN_OR_RETURN(auto row, list.step());
      if (!row) break;
      applied.emplace(list.column_int64(0), list.column_blob(1));
    }
  }

  const auto& builtin = builtin_migrations();
  for (const auto& [version, checksum] : applied) {
    // With 12 built-in migrations, a recorded 13 fails here, so a ledger from a newer program is
    // left unmigrated. The bound is the full list, not `last_version`: recorded versions above
    // that are accepted.
    if (version < 1 || version > static_cast<std::int64_t>(builtin.size())) {
      return fail(DaemonError::database(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
    }
  }

  for (const auto& m : builtin) {
    // Stopping at the first higher version relies on the list being in ascending order. Checksums
    // of recorded versions beyond it are not compared.
    if (m.version > last_version) break;
    auto it = applied.find(m.version);
    if (it != applied.end()) {
      // A script edited after it ran would leave this ledger different from a new one, so the run
      // ends instead of skipping it.
      if (!std::ranges::equal(it->second, m.checksum)) {
        return fail(DaemonError::database(
            fmt::format("migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }
    DADID_TRY(apply_one(conn, m));
  }
  return {};
}

}  // namespace dadid::daemon::store
