#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

// `spool-drain`: loads the configuration for the token and address, drains
// the spool and writes the summary line to `err`.
Result<void> handle_spool_drain(const std::filesystem::path& config_path,
                                const std::optional<std::filesystem::path>& spool_dir, std::ostream& err);

}  // namespace dadid::daemon::setup
