#pragma once

#include <filesystem>
#include <string>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

// The whole file; kind Io naming the path with the system's error (a
// directory is EISDIR). Only a regular file is read: a FIFO, socket or device
// is refused without blocking on it, since its writer may never come.
Result<std::string> read_file_bytes(const std::filesystem::path& p);

// "{path}: {message}", the path as text with invalid UTF-8 replaced: how an
// I/O failure names the file it concerns.
DaemonError io_error_at(const std::filesystem::path& p, int err);
DaemonError io_error_at(const std::filesystem::path& p, std::string_view message);

}  // namespace dadid::daemon
