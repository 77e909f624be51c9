#include "daemon/base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "daemon/base/text.hpp"

namespace dadid::daemon {

DaemonError io_error_at(const std::filesystem::path& p, int err) {
  return io_error_at(p, std::error_code(err, std::generic_category()).message());
}

DaemonError io_error_at(const std::filesystem::path& p, std::string_view message) {
  return DaemonError::io_text(path_text(p) + ": " + std::string(message));
}

Result<std::string> read_file_bytes(const std::filesystem::path& p) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; the type is
  // judged on the opened descriptor, so nothing can be swapped in between.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(io_error_at(p, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_at(p, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail(io_error_at(p, EISDIR));
    return fail(io_error_at(p, "not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(io_error_at(p, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dadid::daemon
