/*
 * Forwards to the capture library's head lookup and wraps its error text as a sensor error.
 */
#include "daemon/sensor/git_head.hpp"

#include "dadid_capture/git.hpp"

namespace dadid::daemon::sensor {

Result<std::optional<std::string>> head_commit(const std::filesystem::path& path) {
  auto head = capture::git::head_commit(path);
  if (!head) return fail(DaemonError::sensor(std::move(head).error()));
  return std::move(*head);
}

}  // namespace dadid::daemon::sensor
