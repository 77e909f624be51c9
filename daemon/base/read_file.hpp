#pragma once

#include <filesystem>
#include <string>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

// The whole file; kind Io with the system's error (a directory is EISDIR).
Result<std::string> read_file_bytes(const std::filesystem::path& p);

}  // namespace dadid::daemon
