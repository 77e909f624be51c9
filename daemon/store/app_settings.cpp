/*
 * Reads and changes single settings rows, preparing one statement per call. The pool overloads
 * borrow a connection for the length of the call, while the Connection overloads run on the
 * caller's, so they take part in whatever transaction is open there. Writing, seeding and claiming
 * share one helper and differ only in their SQL; seed and claim turn its changed-row count into a
 * yes or no.
 */
#include "daemon/store/app_settings.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store::app_settings {

namespace {

constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = ?";
constexpr std::string_view kWrite =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value, updated_at = excluded.updated_at";
constexpr std::string_view kSeed = "INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)";
// The WHERE limits the update arm: a row already holding the value is left alone, updated_at
// included, and counts as no change. With "a" stored, claiming "a" changes 0 rows and claiming "b"
// changes 1. If two callers claim the same new value, only the first sees true.
constexpr std::string_view kClaim =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value, updated_at = excluded.updated_at WHERE app_settings.value <> excluded.value";

// Runs one statement binding (key, value, now); the rows it changed.
Result<std::int64_t> change(Connection& conn, std::string_view sql, std::string_view step, std::string_view key,
                            std::string_view value, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::string(step) + " " + std::string(key)));
  DADID_TRY(st.bind_all(key, value, now));
  DADID_TRY(st.run());
  // The count belongs to the connection's latest write, so read it before anything else runs
  // there.
  return conn.changes();
}

Result<std::int64_t> change(const LedgerPool& pool, std::string_view sql, std::string_view step, std::string_view key,
                            std::string_view value, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, std::string(step) + " " + std::string(key)));
  return change(conn.get(), sql, step, key, value, now);
}

}  // namespace

Result<std::optional<std::string>> read(Connection& conn, std::string_view key) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(kRead, "read " + std::string(key)));
  DADID_TRY(st.bind(1, key));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A missing row is a success without a value, distinct from a row that stores an empty text.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

Result<std::optional<std::string>> read(const LedgerPool& pool, std::string_view key) {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, "read " + std::string(key)));
  return read(conn.get(), key);
}

Result<void> write(Connection& conn, std::string_view key, std::string_view value, std::string_view now) {
  DADID_TRY(change(conn, kWrite, "write", key, value, now));
  return {};
}

Result<void> write(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  DADID_TRY(change(pool, kWrite, "write", key, value, now));
  return {};
}

Result<bool> seed(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(auto r, change(pool, kSeed, "seed", key, value, now));
  return r > 0;
}

Result<bool> claim(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(auto r, change(pool, kClaim, "claim", key, value, now));
  return r > 0;
}

}  // namespace dadid::daemon::store::app_settings
