#include "daemon/mcp/tools/dogfood_tools.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/next_action.hpp"
#include "daemon/store/ledger_version.hpp"

namespace dadid::daemon::mcp::tools::dogfood_tools {

namespace {

constexpr auto kNextActionFields = json::record<NextActionArgs>(
    "NextActionArgs", arg<BoundedText<kMaxWorktreePathBytes>>("worktreePath", &NextActionArgs::worktree_path));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(NextActionArgs, checked<kNextActionFields>())

ToolResult dogfood_next_action(const McpContext& context, const NextActionArgs& args) {
  // The route's own function. The tools' context keeps no answer between
  // calls, so one kept for this call alone reads the newest sessions afresh.
  const dogfood::NextActionDeps deps{
      context.pool, std::make_shared<dogfood::NextActionCache>(context.pool, store::LedgerVersion(context.pool))};
  DADID_ASSIGN_OR_RETURN(auto response, as_tool(dogfood::next_action(deps, net::server::Request{},
                                                                     {.worktree_path = args.worktree_path.value})));
  return text_content_json(json::write(response));
}

}  // namespace dadid::daemon::mcp::tools::dogfood_tools
