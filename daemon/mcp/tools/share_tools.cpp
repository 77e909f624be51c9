#include "daemon/mcp/tools/share_tools.hpp"

#include <fmt/format.h>

#include "daemon/sharing/audit.hpp"
#include "daemon/sharing/upload.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::mcp::tools::share_tools {

namespace {

constexpr auto kApproveShareFields =
    json::record<ApproveShareArgs>("ApproveShareArgs", arg<Text>("memory_id", &ApproveShareArgs::memory_id),
                                   arg<Reviewer>("reviewer", &ApproveShareArgs::reviewer));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ApproveShareArgs, checked<kApproveShareFields>())

ToolResult memories_approve_share(const McpContext& context, const ApproveShareArgs& args) {
  const std::string& memory_id = *args.memory_id.value;
  const std::string& approver = *args.reviewer.value;
  const std::string approved_at = context.clock();
  // Arguments first, then the workspace.
  if (!context.sharing) {
    return tool_failed(DaemonError::unsupported(
        "memories.approve_share requires a connected workspace; none is configured"));
  }
  const McpSharingState& sharing = *context.sharing;

  DADID_ASSIGN_OR_RETURN(const auto found, as_tool(context.memory->get(memory_id)));
  if (!found) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format(
        "memories.approve_share: no memory atom '{}' exists to approve; approval binds to a specific memory "
        "snapshot",
        memory_id)));
  }
  const protocol::MemoryAtom& atom = *found;
  DADID_ASSIGN_OR_RETURN(const auto draft,
                         as_tool(sharing::draft_for_decision(store::DraftStore(sharing.pool), atom)));
  const auto decision = sharing::decide_share(atom, draft, false);
  if (decision.blocks()) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format(
        "memories.approve_share: memory '{}' is hard-blocked ({}); an approval can never override a block",
        memory_id, sharing::block_label(decision))));
  }
  DADID_ASSIGN_OR_RETURN(std::string hash, as_tool(store::canonical_atom_hash(atom)));

  const store::ShareApproval approval{memory_id, sharing.workspace_id, approver, approved_at, std::move(hash),
                                      draft.redaction_policy_version};
  const sharing::ApprovalAuditArgs audit{memory_id, sharing.workspace_id, approver, approved_at};
  const store::TxTexts texts{.begin = "begin approve_share tx", .commit = "commit approve_share tx"};
  DADID_ASSIGN_OR_RETURN(auto conn, as_tool(sharing.pool.acquire()));
  DADID_TRY(as_tool(store::in_immediate_transaction(conn.get(), texts, [&](store::Connection& tx) -> Result<void> {
    DADID_TRY(store::ShareApprovalStore::approve_in_tx(tx, approval));
    DADID_TRY(sharing::append_share_approval_in_tx(tx, audit));
    return {};
  })));
  return text_content({{"approved", true}, {"memory_id", memory_id}, {"workspace_id", sharing.workspace_id}});
}

}  // namespace dadid::daemon::mcp::tools::share_tools
