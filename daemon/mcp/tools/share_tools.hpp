#pragma once

// memories.approve_share: a reviewer's approval of one memory snapshot for
// the connected workspace, with its audit row in the same transaction. An
// approval never overrides a block and uploads nothing itself.

#include <nlohmann/json.hpp>

#include <string>

#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::share_tools {

// "memory_id", then "reviewer" (prefixed).
struct ApproveShareArgs {
  Arg<std::string> memory_id;
  Arg<std::string> reviewer;
};
DADID_JSON_READ_RECORD(ApproveShareArgs);

// {"approved": true, "memory_id": …, "workspace_id": …}.
ToolResult memories_approve_share(const McpContext& context, const ApproveShareArgs& args);

}  // namespace dadid::daemon::mcp::tools::share_tools
