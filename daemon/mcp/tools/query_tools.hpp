#pragma once

// Guidance, feedback and raw memory reads for the agent.

#include <nlohmann/json.hpp>

#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools {

// Every card issued for "event_id", oldest first (ties in insertion order).
ToolResult query_guidance(const McpContext& context, const nlohmann::json& arguments);
// Decodes "feedback" as a Feedback and records it through the pipeline.
ToolResult record_feedback(const McpContext& context, const nlohmann::json& arguments);
// Ten memory hits for "query", untrimmed, in the provider's order.
ToolResult query_memory(const McpContext& context, const nlohmann::json& arguments);

// The member `key` of an object; null when absent or not an object.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key);

}  // namespace dadid::daemon::mcp::tools
