#pragma once

// "dogfood.next_action": the next step of the current piece of work, judged
// from the captured sessions of one worktree or of all of them. Read-only.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::dogfood_tools {

inline constexpr std::size_t kMaxWorktreePathBytes = 2048;

// Missing or null: none. A string of at most `cap` bytes: its text as it is.
// Longer: "{key} exceeds {cap}-byte cap". Another type: "{key} must be a string".
std::expected<std::optional<std::string>, ToolCallError> bounded_opt_str(const nlohmann::json& arguments,
                                                                         std::string_view key, std::size_t cap);

ToolResult dogfood_next_action(const McpContext& context, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools::dogfood_tools
