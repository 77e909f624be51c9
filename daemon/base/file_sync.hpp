#pragma once

// Data syncs of a file through a descriptor its user keeps open between them,
// so that each sync is one system call.

#include <filesystem>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

// Makes `fd` a read-only descriptor of the file at `path`: opened when `fd` is
// -1, and opened again when the file it names has been unlinked since, so that
// a file made again at the path is the one synced. Failures are I/O errors
// with the system's text.
Result<void> open_for_sync(int& fd, const std::filesystem::path& path);

// Flushes the file's data, and what is needed to read it back, to storage.
Result<void> sync_data(int fd);

}  // namespace dadid::daemon
