#pragma once

// "dogfood.next_action": the next step of the current piece of work, judged
// from the captured sessions of one worktree or of all of them. Read-only.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::dogfood_tools {

inline constexpr std::size_t kMaxWorktreePathBytes = 2048;

// "worktreePath": optional, at most 2,048 bytes.
struct NextActionArgs {
  Arg<std::string> worktree_path;
};
DADID_JSON_READ_RECORD(NextActionArgs);

ToolResult dogfood_next_action(const McpContext& context, const NextActionArgs& args);

}  // namespace dadid::daemon::mcp::tools::dogfood_tools
