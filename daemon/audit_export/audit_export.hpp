#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/base/error.hpp"

namespace dadid::daemon::audit_export {

// The `audit-export` subcommand: every stored audit record (from `since` on,
// compared as text with the stored UTC times) as one line of its stored
// JSON, oldest first in chain order.
Result<void> run_audit_export(const std::filesystem::path& config_path, const std::optional<std::string>& since,
                              std::FILE* out = stdout);

}  // namespace dadid::daemon::audit_export
