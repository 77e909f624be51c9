/*
 * Runs a config file through Config::load_from_path and, when every check there passes, prints the
 * address, ledger path and repository count; a load error is returned unprinted, and
 * write_checked's result becomes the command's own.
 */
#include "daemon/cli/validate_config.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>

#include "daemon/base/output.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::cli {

Result<void> validate_config(const std::filesystem::path& config_path) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  return write_checked(stdout, fmt::format("daemon config OK: bind_addr={} ledger_path={} watched_repos={}\n",
                                           config->bind_addr, path_text(config->ledger_path),
                                           config->watched_repos.size()));
}

}  // namespace dadid::daemon::cli
