#pragma once

// The 18 tools: one table of name, description, arguments and handler, from
// which both the catalogue that "tools/list" sends and the dispatcher are
// made.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools {

// One argument of a tool's input schema.
struct Argument {
  std::string_view name;
  std::string_view type;  // "string", "integer", "boolean" or "object"
  std::string_view description;
  bool required = false;
  std::span<const std::string_view> choices = {};  // "enum", in this order
  std::optional<std::int64_t> max_length = {};     // "maxLength"
  std::optional<std::int64_t> minimum = {};
};

struct Tool {
  std::string_view name;
  std::string_view description;
  // In the tool's argument order: "required" names the required ones in it.
  std::span<const Argument> arguments;
  ToolResult (*call)(const McpContext&, const nlohmann::json& arguments);
};

// Every tool, in catalogue order.
std::span<const Tool> tool_table();

// The descriptors as one compact JSON array, keys in ascending order:
// {"description", "inputSchema": {"properties", "required" when any,
// "type": "object"}, "name"}; each property {"description", "enum",
// "maxLength", "minimum" where given, "type"}.
std::string_view list_tools();

// Runs the named tool; a name outside the table is UnknownTool.
ToolResult call_tool(const McpContext& context, std::string_view name, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools
