/*
 * Prints a plain-text report of the configuration, the ledger's row counts and the setup checks.
 * The configuration is loaded first because the ledger's path and the checks both depend on it.
 * Each section is put out once its data is at hand, so an error further on ends the report after
 * the sections already written.
 */
#include "daemon/diagnostics/diagnose.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "daemon/base/output.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/text.hpp"
#include "daemon/status/status.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/store/table_count_store.hpp"

namespace dadid::daemon::diagnostics {

namespace {

// Lets optional_value show a path, keeping an absent one absent.
std::optional<std::string> path_value(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return path_text(*p);
}

}  // namespace

std::string optional_value(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + quote_literal(*value) + ")";
}

Result<void> run_diagnose(const std::filesystem::path& config_path, std::FILE* file) {
  CheckedWriter out(file);
  // Written before the configuration is read, so the heading appears even when loading fails.
  out.put(fmt::format("daziv-ivozer diagnose\nversion: {}\n", kDaemonVersion));

  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  out.put(fmt::format("\nconfig:\n"
                       "  bind_addr:       {}\n"
                       "  ledger_path:     {}\n"
                       "  watched_repos:   {}\n"
                       "  rule_pack_path:  {}\n"
                       "  memory_backend:  {}\n",
                       config->bind_addr, path_text(config->ledger_path), config->watched_repos.size(),
                       optional_value(path_value(config->rule_pack_path)), optional_value(config->memory_backend)));

  {
    // This pool lives only in the inner block and is gone before build_report runs.
    auto pool = repository::open_ledger(config->ledger_path);
    if (!pool) return fail(pool.error());
    out.put("\nledger:\n");
    for (store::CountedTable table : store::kCountedTables) {
      // A count that fails shows as -1 and the remaining tables are still listed.
      out.put(fmt::format("  {:<14} {}\n", store::table_name(table), store::count_rows(*pool, table).value_or(-1)));
    }
  }

  out.put("\nsetup checks:\n");
  const status::StatusReport report = status::build_report(*config);
  for (const auto& check : report.checks) {
    out.put(fmt::format("  {:<14} {:<5} {}\n", check.name, status::check_status_word(check.status), check.detail));
  }
  // The puts above are not checked one by one; the outcome of writing is returned here.
  return out.finish();
}

}  // namespace dadid::daemon::diagnostics
