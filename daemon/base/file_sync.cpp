/*
 * Keeps a caller-owned descriptor pointing at a live file and flushes it; call open_for_sync
 * before each sync_data.
 */
#include "daemon/base/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dadid::daemon {

Result<void> open_for_sync(int& fd, const std::filesystem::path& path) {
  struct stat st{};
  // Replacing the file by a rename also drops its link count to 0, unless another hard link keeps
  // it.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(DaemonError::io_errno(errno));
  }
  return {};
}

Result<void> sync_data(int fd) {
  if (::fdatasync(fd) != 0) return fail(DaemonError::io_errno(errno));
  return {};
}

}  // namespace dadid::daemon
