#include <cstdio>

#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

Result<bool> run_doctor(const std::filesystem::path& config_path, bool json) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  StatusReport report = build_report(*config);
  report.checks.push_back(check_daemon_running(*config));
  if (json) {
    const std::string text = render_json(report) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    print_human(report);
  }
  return report.overall_ok();
}

}  // namespace dadid::daemon::status
