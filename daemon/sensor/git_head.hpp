#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/base/error.hpp"

namespace dadid::daemon::sensor {

// Opens the Git repository at exactly `path` (no search in parent folders)
// and returns its head commit id as 40 hex characters, or nothing while the
// repository has no commit yet. Sensor error "cannot open repo at {}: {}" when
// `path` is not a repository.
Result<std::optional<std::string>> head_commit(const std::filesystem::path& path);

}  // namespace dadid::daemon::sensor
