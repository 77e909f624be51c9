#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/error/error.hpp"
#include "daemon/io/read_file.hpp"

namespace dadid::daemon::setup {

// The value of HOME, when set.
std::optional<std::filesystem::path> home_dir();

// HOME joined with `components`, or Config "HOME is not set".
Result<std::filesystem::path> home_path(std::initializer_list<std::string_view> components);

// Path of the running program (kind Io on failure).
Result<std::filesystem::path> current_executable();

// Absolute form with every link and "."/".." resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// The whole file as UTF-8 text; invalid UTF-8 is kind Io.
Result<std::string> read_file_text(const std::filesystem::path& p);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace dadid::daemon::setup
