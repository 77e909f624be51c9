#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

inline constexpr std::string_view kMcpServerName = "vudiri-dadid";

// The new `.mcp.json` text (without the final line feed) with `name` set to
// launch `command mcp --config <config>`; everything else is kept.
Result<std::string> merge_mcp_json(const std::optional<std::string>& existing, std::string_view name,
                                   std::string_view command, std::string_view config);

// The document without `name`, and whether it was there.
Result<std::pair<std::string, bool>> unmerge_mcp_json(std::string_view existing, std::string_view name);

// Adds or replaces the entry in `<project_dir>/.mcp.json`; returns that path.
Result<std::filesystem::path> write_mcp_json(const std::filesystem::path& project_dir, std::string_view name,
                                             std::string_view command, std::string_view config);

// Removes the entry; false when there was none (no file is created).
Result<bool> remove_mcp_json(const std::filesystem::path& project_dir, std::string_view name);

// The `install-mcp` subcommand; messages go to `err`.
Result<void> handle_install_mcp(const std::optional<std::filesystem::path>& config,
                                const std::optional<std::filesystem::path>& project,
                                const std::optional<std::string>& name, bool remove, std::ostream& err);

}  // namespace dadid::daemon::setup
