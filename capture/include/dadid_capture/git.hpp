#pragma once

// Small readers of a Git repository, each opening exactly the given path (no
// search in parent folders). Errors are the message to show.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace dadid::capture::git {

// The head commit id as 40 hex characters, or nothing while the repository
// has no commit yet. "cannot open repo at {path}: {why}" when `path` is not a
// repository, "cannot read HEAD of repo at {path}: {why}" when HEAD is broken.
std::expected<std::optional<std::string>, std::string> head_commit(const std::filesystem::path& path);

// The common Git directory of the checkout at `path` (for a linked worktree,
// the main repository's Git directory), as libgit2 gives it; nothing when
// `path` is not a work tree root or Git directory. The error is libgit2's
// message.
std::expected<std::optional<std::filesystem::path>, std::string> common_dir(const std::filesystem::path& path);

}  // namespace dadid::capture::git
