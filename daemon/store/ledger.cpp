/*
 * Opens a ledger file and brings its schema up to date before a caller gets a pool on it. The file
 * and its folder are made first, then one connection runs the two preflights and the migrations,
 * and a backfill through the pool comes last; the first failure ends the open and no pool is
 * returned. Each preflight only reads: it asks sqlite_master whether its rule is still to be put
 * in place, then looks for rows that would break it and names them in the error.
 */
#include "daemon/store/ledger.hpp"

#include <fmt/format.h>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/base/atomic_file.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/sqlite/migrations.hpp"
#include "daemon/store/repairs.hpp"

namespace dadid::daemon::store {

namespace {

// True when `sql` returns a row.
Result<bool> exists(Connection& conn, std::string_view sql, std::string context) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::move(context)));
  // A driver error stays an error here, so a failed lookup is not taken for a missing table or
  // index.
  return st.step();
}

}  // namespace

// Passes at once on a ledger without the table, and again once the unique index exists, so the
// scan runs only on a table that still lacks it.
Result<void> preflight_rule_candidate_uniqueness(Connection& conn) {
  DADID_ASSIGN_OR_RETURN(auto table,
                         exists(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='rule_candidates'",
                                "preflight table check"));
  if (!table) return {};
  DADID_ASSIGN_OR_RETURN(auto index, exists(conn,
                                            "SELECT 1 FROM sqlite_master WHERE type='index' AND "
                                            "name='idx_rule_candidates_proposed_rule_id_unique'",
                                            "preflight index check"));
  if (index) return {};

  // Candidates 3 and 7 both proposing r1 come back as one row, r1 with "3,7". Without the NULL
  // filter, candidates that have no proposed id would form a group of their own and be reported as
  // duplicates.
  DADID_ASSIGN_OR_RETURN(
      auto scan,
      conn.prepare(
          "SELECT json_extract(raw_json, '$.proposed.id') AS rid, GROUP_CONCAT(id) AS ids FROM rule_candidates "
          "WHERE json_extract(raw_json, '$.proposed.id') IS NOT NULL GROUP BY rid HAVING COUNT(*) > 1 ORDER BY rid",
          "preflight duplicate scan"));
  std::vector<std::string> entries;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, scan.step());
    if (!row) break;
    entries.push_back(fmt::format("rule '{}' proposed by candidates [{}]", scan.column_text(0), scan.column_text(1)));
  }
  if (entries.empty()) return {};
  std::string listed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) listed += "; ";
    listed += entries[i];
  }
  // The count is of rule ids, not candidates: three candidates for one rule count as 1.
  return fail(DaemonError::database(fmt::format(
      "rule_candidates migration preflight: cannot enforce a unique proposed_rule_id — {} duplicate rule id(s) "
      "exist and must be resolved (reject or delete the loser candidates) before upgrading: {}",
      entries.size(), listed)));
}

Result<void> preflight_day_label_values(Connection& conn) {
  DADID_ASSIGN_OR_RETURN(
      auto table,
      exists(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='day_labels'", "preflight table check"));
  if (!table) return {};
  {
    // sqlite_master keeps the text of the CREATE TABLE statement, so a CHECK found anywhere in it
    // ends the preflight before the scan.
    DADID_ASSIGN_OR_RETURN(auto schema,
                           conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='day_labels'",
                                        "preflight schema check"));
    DADID_ASSIGN_OR_RETURN(auto row, schema.step());
    if (row && schema.column_text(0).find("CHECK") != std::string::npos) return {};
  }
  // A row whose label is NULL is not listed, since NOT IN yields NULL for it.
  DADID_ASSIGN_OR_RETURN(
      auto scan, conn.prepare("SELECT local_day FROM day_labels WHERE label NOT IN ('good', 'bad') ORDER BY local_day",
                              "preflight bad label scan"));
  std::vector<std::string> days;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, scan.step());
    if (!row) break;
    days.push_back(scan.column_text(0));
  }
  if (days.empty()) return {};
  std::string listed;
  // Names ten days at most: with 12 bad rows the list ends in " and 2 more", while the message
  // still counts 12.
  for (std::size_t i = 0; i < days.size() && i < 10; ++i) {
    if (i > 0) listed += ", ";
    listed += days[i];
  }
  if (days.size() > 10) listed += fmt::format(" and {} more", days.size() - 10);
  return fail(DaemonError::database(fmt::format(
      "day_labels migration preflight: cannot enforce label IN ('good', 'bad') — {} row(s) with an invalid label "
      "exist and must be resolved (correct or delete these rows) before upgrading: {}",
      days.size(), listed)));
}

Result<LedgerPool> open_ledger(const std::filesystem::path& path) {
  // The ledger holds captured prompts: new folders are 0700 and a new ledger
  // 0600, and SQLite gives its -wal and -shm files the ledger's own mode.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = create_private_directories(path.parent_path()); !made) {
      return fail(io_error_at(path.parent_path(), made.error().payload()));
    }
  }
  // Has to come before the first connection, because SQLite would otherwise create a missing file
  // itself, with its own default mode.
  if (auto made = create_private_file(path); !made) return fail(io_error_at(path, made.error().payload()));

  // Failures name the file: a user may keep several ledgers.
  const std::string shown = path_text(path);
  auto pool = LedgerPool::create(path);
  {
    auto conn = pool.acquire();
    if (!conn) return fail(DaemonError::database("connect: " + shown + ": " + conn.error().payload()));
  }

  {
    auto conn = pool.acquire();
    if (!conn) return fail(DaemonError::database("connect: " + shown + ": " + conn.error().payload()));
    // Both preflights run ahead of the migrations, so that the user reads which rows to resolve
    // rather than a bare constraint error.
    DADID_TRY(preflight_rule_candidate_uniqueness(conn->get()));
    DADID_TRY(preflight_day_label_values(conn->get()));
    // SQLite has no migration lock to take: concurrent first opens both try,
    // and the second fails on what the first already committed.
    if (auto r = run_migrations(conn->get()); !r) return fail(DaemonError::database("migrate: " + r.error().payload()));
  }

  // Runs once the block above has let go of its connection, as it works through the pool itself.
  DADID_TRY(pause_trials::backfill_local_day(pool));
  return pool;
}

}  // namespace dadid::daemon::store
