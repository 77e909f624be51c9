#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/error/error.hpp"

namespace dadid::daemon::setup {

// Puts `bytes` at `path` all or nothing: a fresh temporary file beside the
// target, created exclusively with mode 0600 (so no other user can read it from
// the first byte), flushed to storage, then renamed over the target. On
// failure the target keeps its old content and no temporary file remains.
Result<void> write_owner_only_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same all-or-nothing write for files that are not secret: the temporary
// file is created with `mode` (the process umask applies).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A generated configuration file (it holds tokens): owner-only from the first
// byte, all or nothing. A symbolic link at `path` is followed, so the file it
// names is replaced and the link stays.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view text);

// `text` as a quoted TOML basic string that reads back as exactly the text.
std::string toml_basic_string(std::string_view text);

// A path as a quoted TOML basic string (invalid UTF-8 becomes U+FFFD).
std::string toml_path_string(const std::filesystem::path& path);

}  // namespace dadid::daemon::setup
