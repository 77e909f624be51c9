#pragma once

// Import, list and review machine-proposed rule candidates. Reviews stamp
// "mcp-local:" + the reviewer and write their audit row in the same
// transaction as the change.

#include <nlohmann/json.hpp>

#include <string>

#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"
#include "daemon/store/rule_candidate_store.hpp"

namespace dadid::daemon::mcp::tools::rule_candidate_tools {

struct ImportArgs {
  Arg<std::string> raw_export;
};
DADID_JSON_READ_RECORD(ImportArgs);

struct ListArgs {
  Arg<protocol::RuleCandidateStatus> status;
};
DADID_JSON_READ_RECORD(ListArgs);

// "id", then "reviewer" (prefixed).
struct ReviewArgs {
  Arg<std::string> id;
  Arg<std::string> reviewer;
};
DADID_JSON_READ_RECORD(ReviewArgs);

// {"imported": [ids], "skipped": [{"id", "reason"}]}.
nlohmann::json import_outcome_json(const store::rule_candidates::ImportOutcome& outcome);

ToolResult import_candidates(const McpContext& context, const ImportArgs& args);
ToolResult list_candidates(const McpContext& context, const ListArgs& args);
ToolResult approve_candidate(const McpContext& context, const ReviewArgs& args);
ToolResult reject_candidate(const McpContext& context, const ReviewArgs& args);

}  // namespace dadid::daemon::mcp::tools::rule_candidate_tools
