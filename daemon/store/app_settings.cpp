#include "daemon/store/app_settings.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store::app_settings {

namespace {

constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = ?";
constexpr std::string_view kWrite =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value, updated_at = excluded.updated_at";
constexpr std::string_view kSeed = "INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)";
constexpr std::string_view kClaim =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value, updated_at = excluded.updated_at WHERE app_settings.value <> excluded.value";

// Runs one statement binding (key, value, now); the rows it changed.
Result<std::int64_t> change(Connection& conn, std::string_view sql, std::string_view step, std::string_view key,
                            std::string_view value, std::string_view now) {
  auto st = conn.prepare(sql, std::string(step) + " " + std::string(key));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(key, value, now); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return conn.changes();
}

Result<std::int64_t> change(const LedgerPool& pool, std::string_view sql, std::string_view step, std::string_view key,
                            std::string_view value, std::string_view now) {
  auto conn = rows::acquire(pool, std::string(step) + " " + std::string(key));
  if (!conn) return fail(conn.error());
  return change(conn->get(), sql, step, key, value, now);
}

}  // namespace

Result<std::optional<std::string>> read(Connection& conn, std::string_view key) {
  auto st = conn.prepare(kRead, "read " + std::string(key));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, key); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

Result<std::optional<std::string>> read(const LedgerPool& pool, std::string_view key) {
  auto conn = rows::acquire(pool, "read " + std::string(key));
  if (!conn) return fail(conn.error());
  return read(conn->get(), key);
}

Result<void> write(Connection& conn, std::string_view key, std::string_view value, std::string_view now) {
  auto r = change(conn, kWrite, "write", key, value, now);
  if (!r) return fail(r.error());
  return {};
}

Result<void> write(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  auto r = change(pool, kWrite, "write", key, value, now);
  if (!r) return fail(r.error());
  return {};
}

Result<bool> seed(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  auto r = change(pool, kSeed, "seed", key, value, now);
  if (!r) return fail(r.error());
  return *r > 0;
}

Result<bool> claim(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now) {
  auto r = change(pool, kClaim, "claim", key, value, now);
  if (!r) return fail(r.error());
  return *r > 0;
}

}  // namespace dadid::daemon::store::app_settings
