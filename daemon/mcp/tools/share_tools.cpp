/*
 * Records a reviewer's approval to share one memory with the connected workspace. The handler
 * takes the time, gives up if the context has no sharing state, then calls approve_share and
 * translates its outcome for the caller. Only the Approved outcome gives a success answer; an
 * unknown memory and a hard block both become argument errors.
 */
#include "daemon/mcp/tools/share_tools.hpp"

#include <fmt/format.h>

#include "daemon/sharing/approve.hpp"

namespace dadid::daemon::mcp::tools::share_tools {

namespace {

constexpr auto kApproveShareFields =
    json::record<ApproveShareArgs>("ApproveShareArgs", arg<Text>("memory_id", &ApproveShareArgs::memory_id),
                                   arg<Reviewer>("reviewer", &ApproveShareArgs::reviewer));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ApproveShareArgs, checked<kApproveShareFields>())

ToolResult memories_approve_share(const McpContext& context, const ApproveShareArgs& args) {
  const std::string& memory_id = *args.memory_id.value;
  const std::string approved_at = context.clock();
  // Arguments first, then the workspace.
  if (!context.sharing) {
    return tool_failed(DaemonError::unsupported(
        "memories.approve_share requires a connected workspace; none is configured"));
  }
  const McpSharingState& sharing = *context.sharing;
  // Filled by position, so the order must follow the fields of ApproveShareRequest. The workspace
  // comes from the sharing state and can't be chosen by the caller.
  const ::dadid::daemon::sharing::ApproveShareRequest request{memory_id, sharing.workspace_id, *args.reviewer.value,
                                                              approved_at};
  DADID_ASSIGN_OR_RETURN(const auto outcome,
                         as_tool(::dadid::daemon::sharing::approve_share(sharing.pool, *context.memory, request)));
  using Kind = ::dadid::daemon::sharing::ApproveShareOutcome::Kind;
  // approve_share reports an unknown or blocked memory as an outcome and not as an error, so it
  // passes as_tool and has to be refused here.
  switch (outcome.kind) {
    case Kind::NotFound:
      return std::unexpected(ToolCallError::invalid_arguments(fmt::format(
          "memories.approve_share: no memory atom '{}' exists to approve; approval binds to a specific memory "
          "snapshot",
          memory_id)));
    case Kind::Blocked:
      return std::unexpected(ToolCallError::invalid_arguments(fmt::format(
          "memories.approve_share: memory '{}' is hard-blocked ({}); an approval can never override a block",
          memory_id, outcome.block_label)));
    case Kind::Approved: break;
  }
  return text_content({{"approved", true}, {"memory_id", memory_id}, {"workspace_id", sharing.workspace_id}});
}

}  // namespace dadid::daemon::mcp::tools::share_tools
