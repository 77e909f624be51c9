/*
 * Runs one spool drain for the command line: the loaded configuration supplies the address and the
 * token, drain_spool posts and deletes, and the summary line is written after a drain that ended
 * without error.
 */
#include "daemon/setup/spool_command.hpp"

#include <ostream>

#include <fmt/format.h>

#include "daemon/config/config.hpp"
#include "daemon/setup/spool.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

Result<void> handle_spool_drain(const std::filesystem::path& config_path,
                                const std::optional<std::filesystem::path>& given_dir, std::ostream& err) {
  auto cfg = config::Config::load_from_path(config_path);
  if (!cfg) return fail(cfg.error());
  const std::filesystem::path dir = spool_dir(given_dir);
  const std::string base_url = "http://" + cfg->bind_addr;
  auto drained = drain_spool(dir, base_url, cfg->bearer_token);
  if (!drained) return fail(drained.error());
  err << fmt::format("spool-drain: {} event(s) drained from {}\n", *drained, path_text(dir));
  return {};
}

}  // namespace dadid::daemon::setup
