#pragma once

// The canonical root of a session's worktree, stored with each pause trial so
// its outcome is later settled against the same folder.

#include <optional>
#include <string>

namespace dadid::daemon::pause::workspace {

// The trimmed path resolved by the file system (links and "." / ".." parts
// followed) as text, invalid UTF-8 shown as U+FFFD. None for no path, a blank
// one, one that does not resolve, and a relative one: resolved against the
// daemon's own working folder it would name an unrelated place.
std::optional<std::string> canonical_workspace_root(const std::optional<std::string>& worktree_path);

}  // namespace dadid::daemon::pause::workspace
