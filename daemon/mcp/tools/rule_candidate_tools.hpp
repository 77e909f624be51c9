#pragma once

// Import, list and review machine-proposed rule candidates. Reviews stamp
// "mcp-local:" + the reviewer and write their audit row in the same
// transaction as the change. The argument checks here are shared by the
// other reviewing tools.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/mcp/tools/context.hpp"
#include "daemon/store/rule_candidate_store.hpp"

namespace dadid::daemon::mcp::tools::rule_candidate_tools {

inline constexpr std::size_t kMaxReviewerBytes = 128;
inline constexpr std::string_view kReviewerPrefix = "mcp-local:";

// The member `key` when it is a JSON string, as it is; "{key} is required"
// otherwise (another JSON type counts as missing).
std::expected<std::string, ToolCallError> required_str(const nlohmann::json& arguments, std::string_view key);
// Trimmed of Unicode white space; 1 to 128 bytes of [A-Za-z0-9._@-];
// returned with the "mcp-local:" prefix.
std::expected<std::string, ToolCallError> validate_and_prefix_reviewer(std::string_view reviewer);
// "proposed", "approved" or "rejected", exactly.
std::expected<protocol::RuleCandidateStatus, ToolCallError> parse_status(std::string_view text);
// {"imported": [ids], "skipped": [{"id", "reason"}]}.
nlohmann::json import_outcome_json(const store::rule_candidates::ImportOutcome& outcome);

ToolResult import_candidates(const McpContext& context, const nlohmann::json& arguments);
ToolResult list_candidates(const McpContext& context, const nlohmann::json& arguments);
ToolResult approve_candidate(const McpContext& context, const nlohmann::json& arguments);
ToolResult reject_candidate(const McpContext& context, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools::rule_candidate_tools
