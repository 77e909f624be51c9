#include <cstdio>

#include "daemon/base/output.hpp"
#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

Result<bool> run_doctor(const std::filesystem::path& config_path, bool json) {
  auto config = config::Config::load_from_path(config_path);
  if (!config) return fail(config.error());
  StatusReport report = build_report(*config);
  report.checks.push_back(check_daemon_running(*config));
  // A report that cannot be written is no answer: the caller exits 2.
  DADID_TRY(write_checked(stdout, json ? render_json(report) + "\n" : render_human(report)));
  return report.overall_ok();
}

}  // namespace dadid::daemon::status
