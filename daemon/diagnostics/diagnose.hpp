#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::diagnostics {

// An optional value as `diagnose` shows it: None, or Some("...") with
// quotes, backslashes and control characters escaped.
std::string optional_value(const std::optional<std::string>& value);

// The `diagnose` subcommand: version, configuration, ledger row counts and
// the setup checks, written to `out` line by line. Fails when the
// configuration cannot be loaded, the ledger cannot be opened or the report
// cannot be written; the lines written before stay written. Failing checks
// and counts do not fail it.
Result<void> run_diagnose(const std::filesystem::path& config_path, std::FILE* out = stdout);

}  // namespace dadid::daemon::diagnostics
