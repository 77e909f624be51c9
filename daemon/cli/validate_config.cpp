#include "daemon/cli/validate_config.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>

#include "daemon/config/config.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::cli {

Result<void> validate_config(const std::filesystem::path& config_path) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  fmt::print("daemon config OK: bind_addr={} ledger_path={} watched_repos={}\n", config->bind_addr,
             lossy_utf8(config->ledger_path.native()), config->watched_repos.size());
  if (std::fflush(stdout) != 0) return fail(DaemonError::io_errno(errno));
  return {};
}

}  // namespace dadid::daemon::cli
