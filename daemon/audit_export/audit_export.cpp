/*
 * Loads the configuration, opens the ledger it names and writes the selected audit rows to a
 * stream, one per line, stopping at the first step that fails.
 */
#include "daemon/audit_export/audit_export.hpp"

#include <cerrno>
#include <vector>

#include "daemon/config/config.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/store/audit.hpp"

namespace dadid::daemon::audit_export {

Result<void> run_audit_export(const std::filesystem::path& config_path, const std::optional<std::string>& since,
                              std::FILE* out) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  auto pool = repository::open_ledger(config->ledger_path);
  if (!pool) return fail(pool.error());

  // Everything is read before the first line goes out, so a failed query
  // leaves the output empty.
  auto rows = store::AuditStore(*pool).export_rows(since);
  if (!rows) return fail(rows.error());

  // One lock around the whole export lets the unlocked calls below skip locking per write; every
  // path from here must reach funlockfile.
  flockfile(out);
  Result<void> outcome;
  for (const std::string& line : *rows) {
    if (fwrite_unlocked(line.data(), 1, line.size(), out) != line.size() || fputc_unlocked('\n', out) == EOF) {
      outcome = fail(DaemonError::io_errno(errno));
      break;
    }
  }
  // Short output may still sit in the buffer, so a full disk can show only at this flush.
  if (outcome && fflush_unlocked(out) != 0) outcome = fail(DaemonError::io_errno(errno));
  funlockfile(out);
  return outcome;
}

}  // namespace dadid::daemon::audit_export
