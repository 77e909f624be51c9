#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

std::string xml_escape(std::string_view text);

// HOME, or "/Users/unknown" when it is unset or not valid UTF-8.
std::string home_dir_string();

// <home>/Library/LaunchAgents/<service label>.plist
std::filesystem::path default_install_path();

// The LaunchAgent property list that runs `<executable> serve --config <config>`.
std::string render_plist(const std::filesystem::path& executable, const std::filesystem::path& config);

Result<void> install_launch_agent(const std::filesystem::path& executable, const std::filesystem::path& config,
                                  const std::filesystem::path& target);

// True when a property list was removed, false when there was none.
Result<bool> uninstall_launch_agent(const std::filesystem::path& target);

// The `install-launchd` subcommand; messages go to `err`. Never runs launchctl.
Result<void> handle_install_launchd(const std::filesystem::path& config, bool uninstall, std::ostream& err);

}  // namespace dadid::daemon::setup
