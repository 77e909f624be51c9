#include "daemon/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/base/text.hpp"

namespace dadid::daemon {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 32;

std::string base_name(const fs::path& path) {
  // Trailing separators do not name a new component.
  fs::path p = path;
  while (!p.empty() && !p.has_filename() && p.has_relative_path() && p != p.root_path()) {
    p = p.parent_path();
  }
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return "secret";
  return path_text(name);
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DaemonError::io_errno(errno));
    }
    if (n == 0) return fail(DaemonError::io_text("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_file(int fd) {
#ifdef F_FULLFSYNC
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return fail(DaemonError::io_errno(errno));
  }
#else
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(DaemonError::io_errno(errno));
  }
#endif
  return {};
}

}  // namespace

Result<void> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  DADID_TRY(create_private_directories(dir.parent_path() == dir ? fs::path() : dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    return fail(DaemonError::io_errno(errno));
  }
  // mkdir's mode passes through the umask, which may take owner bits too.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(DaemonError::io_errno(errno));
  return {};
}

Result<void> create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(DaemonError::io_errno(errno));
  }
  const int changed = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (changed != 0) return fail(DaemonError::io_errno(err));
  return {};
}

namespace {

Result<void> write_atomic(const fs::path& path, std::string_view bytes, mode_t mode, bool owner_only) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) DADID_TRY(create_private_directories(parent));
  const std::string base = base_name(path);
  const std::string prefix = "." + base + ".dadid-tmp." + std::to_string(::getpid()) + ".";

  fs::path tmp;
  int fd = -1;
  for (int n = 0; n < kAttempts; ++n) {
    tmp = parent.empty() ? fs::path(prefix + std::to_string(n)) : parent / (prefix + std::to_string(n));
    // O_EXCL refuses any existing entry, a symbolic link included.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST || n == kAttempts - 1) return fail(DaemonError::io_errno(err));
  }

  auto cleanup = [&](DaemonError e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask can only narrow the mode; owner-only files end up exactly 0600.
  if (owner_only && ::fchmod(fd, 0600) != 0) return cleanup(DaemonError::io_errno(errno));
  if (auto r = write_all(fd, bytes); !r) return cleanup(r.error());
  if (auto r = sync_file(fd); !r) return cleanup(r.error());
  ::close(fd);
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(DaemonError::io_errno(errno));
  return {};
}

}  // namespace

Result<void> write_owner_only_atomic(const fs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, 0600, true);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_atomic(path, bytes, mode, false);
}

Result<void> replace_file(const fs::path& file, std::string_view text) {
  // Follow the links one by one: a canonical form of a link whose target
  // cannot be resolved is the link itself, and renaming over that would
  // replace the developer's link with a plain file.
  constexpr int kMaxLinks = 40;
  fs::path target = file;
  std::error_code ec;
  for (int n = 0; fs::is_symlink(target, ec); ++n) {
    if (n == kMaxLinks) return fail(DaemonError::io_errno(ELOOP));
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return fail(DaemonError::io(ec));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  mode_t mode = 0666;
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  DADID_TRY(write_file_atomic(target, text, mode));
  // The umask applies to the new file; an existing file keeps its exact mode.
  if (existed) ::chmod(target.c_str(), mode);
  return {};
}

}  // namespace dadid::daemon
