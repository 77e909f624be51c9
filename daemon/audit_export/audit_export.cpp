#include "daemon/audit_export/audit_export.hpp"

#include <cerrno>
#include <vector>

#include "daemon/config/config.hpp"
#include "daemon/repository/open_ledger.hpp"

namespace dadid::daemon::audit_export {

namespace {

// Every selected row's stored JSON, oldest first. Errors read
// "audit export: {store's text}".
Result<std::vector<std::string>> load_rows(const store::LedgerPool& pool, const std::optional<std::string>& since) {
  auto conn = pool.acquire();
  if (!conn) return fail(store::db_error("audit export", conn.error().payload()));
  auto st = since ? (*conn)->prepare("SELECT raw_json FROM audit WHERE occurred_at >= ? ORDER BY sequence ASC",
                                     "audit export")
                  : (*conn)->prepare("SELECT raw_json FROM audit ORDER BY sequence ASC", "audit export");
  if (!st) return fail(st.error());
  if (since) {
    if (auto b = st->bind(1, *since); !b) return fail(b.error());
  }
  std::vector<std::string> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.push_back(st->column_text(0));
  }
  return rows;
}

}  // namespace

Result<void> run_audit_export(const std::filesystem::path& config_path, const std::optional<std::string>& since,
                              std::FILE* out) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  auto pool = repository::open_ledger(config->ledger_path);
  if (!pool) return fail(pool.error());

  // Everything is read before the first line goes out, so a failed query
  // leaves the output empty.
  auto rows = load_rows(*pool, since);
  if (!rows) return fail(rows.error());

  flockfile(out);
  Result<void> outcome;
  for (const std::string& line : *rows) {
    if (fwrite_unlocked(line.data(), 1, line.size(), out) != line.size() || fputc_unlocked('\n', out) == EOF) {
      outcome = fail(DaemonError::io_errno(errno));
      break;
    }
  }
  if (outcome && fflush_unlocked(out) != 0) outcome = fail(DaemonError::io_errno(errno));
  funlockfile(out);
  return outcome;
}

}  // namespace dadid::daemon::audit_export
