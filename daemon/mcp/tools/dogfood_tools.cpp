#include "daemon/mcp/tools/dogfood_tools.hpp"

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/mcp/tools/query_tools.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::mcp::tools::dogfood_tools {

std::expected<std::optional<std::string>, ToolCallError> bounded_opt_str(const nlohmann::json& arguments,
                                                                         std::string_view key, std::size_t cap) {
  const nlohmann::json* value = member(arguments, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format("{} must be a string", key)));
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > cap) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format("{} exceeds {}-byte cap", key, cap)));
  }
  return std::optional<std::string>(text);
}

ToolResult dogfood_next_action(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(auto path, bounded_opt_str(arguments, "worktreePath", kMaxWorktreePathBytes));
  const store::AgentSessionStore sessions(context.pool);
  DADID_ASSIGN_OR_RETURN(auto response, as_tool(dogfood::service::next_action_response(
                                            sessions, path ? std::optional<std::string_view>(*path) : std::nullopt)));
  return text_content_json(json::write(response));
}

}  // namespace dadid::daemon::mcp::tools::dogfood_tools
