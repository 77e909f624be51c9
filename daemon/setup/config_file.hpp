#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

// A generated configuration file (it holds tokens): owner-only from the first
// byte, all or nothing. A symbolic link at `path` is followed, so the file it
// names is replaced and the link stays.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view text);

// `text` as a quoted TOML basic string that reads back as exactly the text.
std::string toml_basic_string(std::string_view text);

// A path as a quoted TOML basic string (invalid UTF-8 becomes U+FFFD).
std::string toml_path_string(const std::filesystem::path& path);

}  // namespace dadid::daemon::setup
