#include "daemon/diagnostics/diagnose.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "daemon/base/output.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/text.hpp"
#include "daemon/status/status.hpp"
#include "daemon/repository/open_ledger.hpp"

namespace dadid::daemon::diagnostics {

namespace {

constexpr std::array<std::string_view, 5> kCountedTables = {"events", "guidance", "feedback", "audit", "memory_atoms"};

// -1 when the count cannot be read; a diagnosis goes on regardless.
std::int64_t count_rows(const store::LedgerPool& pool, std::string_view table) {
  auto conn = pool.acquire();
  if (!conn) return -1;
  // The table names are fixed above, never taken from input.
  auto st = (*conn)->prepare(fmt::format("SELECT COUNT(*) AS c FROM {}", table), "count rows");
  if (!st) return -1;
  auto row = st->step();
  if (!row || !*row) return -1;
  return st->column_int64(0);
}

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
    auto pool = repository::open_ledger(config->ledger_path);
    if (!pool) return fail(pool.error());
    out.put("\nledger:\n");
    for (std::string_view table : kCountedTables) {
      out.put(fmt::format("  {:<14} {}\n", table, count_rows(*pool, table)));
    }
  }

  out.put("\nsetup checks:\n");
  const status::StatusReport report = status::build_report(*config);
  for (const auto& check : report.checks) {
    out.put(fmt::format("  {:<14} {:<5} {}\n", check.name, status::check_status_word(check.status), check.detail));
  }
  return out.finish();
}

}  // namespace dadid::daemon::diagnostics
