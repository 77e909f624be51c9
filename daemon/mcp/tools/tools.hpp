#pragma once

// The catalogue of the 18 tools and the dispatcher that runs one by name.

#include <nlohmann/json.hpp>

#include <string_view>

#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools {

// The 18 tool descriptors as one compact JSON array, exactly as embedded at
// build time from catalogue.json (keys already in ascending order).
std::string_view list_tools();

// Runs the named tool. A name outside the catalogue is UnknownTool; a tool
// of the catalogue not built into this program yet is NotAvailable.
ToolResult call_tool(const McpContext& context, std::string_view name, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools
