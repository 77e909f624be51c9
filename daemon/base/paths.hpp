#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/base/read_file.hpp"

#ifndef DADID_VERSION
#error "DADID_VERSION is set by the build"
#endif

namespace dadid::daemon {

// The program's identity.
// Reverse-DNS label shared by the keychain items and the LaunchAgent.
inline constexpr std::string_view kServiceLabel = "dev.vudiri.daziv-ivozer";
inline constexpr std::string_view kDaemonVersion = DADID_VERSION;
// Address recorded by `init` and `provision-app` when none is given.
inline constexpr std::string_view kDefaultBind = "127.0.0.1:4321";

// The value of HOME, when set.
std::optional<std::filesystem::path> home_dir();

// HOME joined with `components`, or Config "HOME is not set".
Result<std::filesystem::path> home_path(std::initializer_list<std::string_view> components);

// Where the program keeps its files under HOME (Config "HOME is not set"
// without it): ~/.config/daziv-ivozer/config.toml,
// ~/.local/share/daziv-ivozer/ledger.sqlite and ~/.local/share/daziv-ivozer.
Result<std::filesystem::path> default_config_path();
Result<std::filesystem::path> default_ledger_path();
Result<std::filesystem::path> data_dir();

// --spool-dir when given, else $VUDIRI_DADID_SPOOL, else
// $HOME/.cache/vudiri-dadid/spool (relative to "." without HOME).
std::filesystem::path spool_dir(const std::optional<std::filesystem::path>& given);

// Path of the running program (kind Io on failure).
Result<std::filesystem::path> current_executable();

// Absolute form with every link and "."/".." resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// The whole file as UTF-8 text; invalid UTF-8 is kind Io.
Result<std::string> read_file_text(const std::filesystem::path& p);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace dadid::daemon
