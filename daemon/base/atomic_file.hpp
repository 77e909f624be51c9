#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

// Puts `bytes` at `path` all or nothing: a fresh temporary file beside the
// target, created exclusively with mode 0600 (so no other user can read it from
// the first byte), flushed to storage, then renamed over the target. On
// failure the target keeps its old content and no temporary file remains.
Result<void> write_owner_only_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the missing folders of `dir`, each 0700 whatever the umask (the
// daemon's folders hold the ledger and captured text). Existing folders keep
// their mode.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Creates `path` empty with mode 0600 whatever the umask when it does not
// exist; an existing file is left as it is, its mode included.
Result<void> create_private_file(const std::filesystem::path& path);

// The same all-or-nothing write for files that are not secret: the temporary
// file is created with `mode` (the process umask applies).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces a file the developer owns whole through write_file_atomic, so a
// failed write never loses what it held. A symbolic link is followed to the
// file it names (the link stays), and an existing file keeps its mode; a new
// one gets 0666 less the umask.
Result<void> replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace dadid::daemon
