#pragma once

#include <filesystem>

#include "daemon/base/error.hpp"

namespace dadid::daemon::cli {

// Loads the file and prints the one OK line on standard output. Opens no
// ledger, binds nothing, writes no file.
Result<void> validate_config(const std::filesystem::path& config_path);

}  // namespace dadid::daemon::cli
