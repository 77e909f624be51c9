#include "daemon/mcp/tools/dogfood_tools.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::mcp::tools::dogfood_tools {

namespace {

constexpr auto kNextActionFields = json::record<NextActionArgs>(
    "NextActionArgs", arg<BoundedText<kMaxWorktreePathBytes>>("worktreePath", &NextActionArgs::worktree_path));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(NextActionArgs, checked<kNextActionFields>())

ToolResult dogfood_next_action(const McpContext& context, const NextActionArgs& args) {
  const auto& path = args.worktree_path.value;
  const store::AgentSessionStore sessions(context.pool);
  DADID_ASSIGN_OR_RETURN(auto response, as_tool(dogfood::service::next_action_response(
                                            sessions, path ? std::optional<std::string_view>(*path) : std::nullopt)));
  return text_content_json(json::write(response));
}

}  // namespace dadid::daemon::mcp::tools::dogfood_tools
