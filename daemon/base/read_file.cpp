/*
 * Reads a whole file into memory in chunks until read returns 0, so it needs no size beforehand.
 */
#include "daemon/base/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dadid::daemon {

Result<std::string> read_file_bytes(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(DaemonError::io_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(DaemonError::io_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dadid::daemon
