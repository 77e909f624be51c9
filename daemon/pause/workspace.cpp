/*
 * Validates a session's worktree path step by step and resolves it to one canonical text form,
 * giving none as soon as a step fails.
 */
#include "daemon/pause/workspace.hpp"

#include <filesystem>
#include <system_error>

#include "daemon/base/text.hpp"

namespace dadid::daemon::pause::workspace {

std::optional<std::string> canonical_workspace_root(const std::optional<std::string>& worktree_path) {
  if (!worktree_path) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*worktree_path);
  if (trimmed.empty()) return std::nullopt;
  const std::filesystem::path path(trimmed);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // With the error code argument, a missing folder is reported through ec instead of a thrown
  // filesystem_error.
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return path_text(canonical);
}

}  // namespace dadid::daemon::pause::workspace
