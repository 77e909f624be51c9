#pragma once

// Review of memory drafts by an agent: list, accept (the atom goes to the
// memory back end and a proposed decision to the decision ledger), correct,
// reject, and the do-not-share flag. Reviews are recorded as made by
// "mcp-local:" + the reviewer and go through the same accept path as the
// HTTP route; only the wording of a failure is the tools' own.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/draft_review/accept.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::draft_tools {

struct ListArgs {
  Arg<protocol::DraftStatus> status;
};
DADID_JSON_READ_RECORD(ListArgs);

// "draft_id", then "reviewer" (prefixed).
struct ReviewArgs {
  Arg<std::string> draft_id;
  Arg<std::string> reviewer;
};
DADID_JSON_READ_RECORD(ReviewArgs);

struct DoNotShareArgs {
  Arg<std::string> draft_id;
  Arg<bool> value;
};
DADID_JSON_READ_RECORD(DoNotShareArgs);

// Refuses (Unsupported) a back end that cannot ingest, or none.
Result<void> require_ingest_capability(const memory::MemoryProvider* provider);
// A policy refusal of the review is the caller's to fix (InvalidArguments);
// every other failure stays a daemon error, worded for the step it hit.
ToolCallError map_accept_error(const draft_review::AcceptFailure& failure, std::string_view draft_id);
// The draft as text content, with "ingestedMemoryId" beside "content".
nlohmann::json accept_result(const protocol::SessionMemoryDraft& draft, std::string_view memory_id);

ToolResult drafts_list(const McpContext& context, const ListArgs& args);
ToolResult drafts_accept(const McpContext& context, const ReviewArgs& args);
ToolResult drafts_correct(const McpContext& context, const ReviewArgs& args);
ToolResult drafts_reject(const McpContext& context, const ReviewArgs& args);
ToolResult drafts_set_do_not_share(const McpContext& context, const DoNotShareArgs& args);

}  // namespace dadid::daemon::mcp::tools::draft_tools
