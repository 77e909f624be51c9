#pragma once

// Checked writing to standard output and error: every command prints through
// it, so output that cannot be written (a full disk, a closed pipe) is an io
// error instead of a silent success.

#include <cstdio>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

// Writes go on after a failure (a report is best effort line by line); the
// first failure is kept and `finish` reports it after flushing.
class CheckedWriter {
 public:
  explicit CheckedWriter(std::FILE* file) : file_(file) {}
  void put(std::string_view text);
  Result<void> finish();

 private:
  std::FILE* file_;
  int error_ = 0;
};

// The whole text, flushed; kind Io with the system's error when it fails.
Result<void> write_checked(std::FILE* file, std::string_view text);

}  // namespace dadid::daemon
