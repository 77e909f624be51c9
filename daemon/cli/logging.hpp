#pragma once

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace dadid::daemon::cli {

// The level named by the log filter variable's value: one level word
// (trace, debug, info, warn, error, critical, off; any letter case). Anything
// else, and an absent variable, means info.
spdlog::level::level_enum log_level_from_filter(std::optional<std::string_view> filter);

// Installs the process-wide logger: one line per event on standard error,
// filtered by SPDLOG_LEVEL, coloured unless NO_COLOR is set and non-empty.
// Standard output is never used for logging.
void install_logging();

}  // namespace dadid::daemon::cli
