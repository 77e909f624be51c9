#pragma once

// memories.approve_share: a reviewer's approval of one memory snapshot for
// the connected workspace, with its audit row in the same transaction. An
// approval never overrides a block and uploads nothing itself.

#include <nlohmann/json.hpp>

#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::share_tools {

// {"approved": true, "memory_id": …, "workspace_id": …}.
ToolResult memories_approve_share(const McpContext& context, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools::share_tools
