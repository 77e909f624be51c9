/*
 * Wraps stdio writes so that the first error survives until finish flushes and reports it.
 */
#include "daemon/base/output.hpp"

#include <cerrno>

namespace dadid::daemon {

void CheckedWriter::put(std::string_view text) {
  // Cleared so a stale errno is not blamed for this write; a failure that sets none counts as EIO.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() && error_ == 0) {
    error_ = errno != 0 ? errno : EIO;
  }
}

Result<void> CheckedWriter::finish() {
  errno = 0;
  if (std::fflush(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  if (error_ != 0) return fail(DaemonError::io_errno(error_));
  return {};
}

Result<void> write_checked(std::FILE* file, std::string_view text) {
  CheckedWriter out(file);
  out.put(text);
  return out.finish();
}

}  // namespace dadid::daemon
