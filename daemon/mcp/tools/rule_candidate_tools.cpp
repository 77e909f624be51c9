#include "daemon/mcp/tools/rule_candidate_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dadid_protocol/rule.hpp"
#include "daemon/base/text.hpp"
#include "daemon/mcp/tools/query_tools.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::mcp::tools::rule_candidate_tools {

namespace {

bool reviewer_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

struct Review {
  std::string id;
  std::string reviewer;  // prefixed
};

// "id", then "reviewer", then the reviewer rule; the first failure wins.
std::expected<Review, ToolCallError> review_arguments(const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(std::string id, required_str(arguments, "id"));
  DADID_ASSIGN_OR_RETURN(std::string reviewer, required_str(arguments, "reviewer"));
  DADID_ASSIGN_OR_RETURN(std::string prefixed, validate_and_prefix_reviewer(reviewer));
  return Review{std::move(id), std::move(prefixed)};
}

}  // namespace

std::expected<std::string, ToolCallError> required_str(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format("{} is required", key)));
  }
  return value->get<std::string>();
}

std::expected<std::string, ToolCallError> validate_and_prefix_reviewer(std::string_view reviewer) {
  const std::string_view trimmed = trim_unicode(reviewer);
  if (trimmed.empty()) return std::unexpected(ToolCallError::invalid_arguments("reviewer must not be empty"));
  if (trimmed.size() > kMaxReviewerBytes) {
    return std::unexpected(ToolCallError::invalid_arguments(
        fmt::format("reviewer too long: {} bytes (max {})", trimmed.size(), kMaxReviewerBytes)));
  }
  if (!std::all_of(trimmed.begin(), trimmed.end(), reviewer_char)) {
    return std::unexpected(
        ToolCallError::invalid_arguments("reviewer contains disallowed characters; use [A-Za-z0-9._@-]"));
  }
  return std::string(kReviewerPrefix) + std::string(trimmed);
}

std::expected<protocol::RuleCandidateStatus, ToolCallError> parse_status(std::string_view text) {
  if (auto status = json::from_wire<protocol::RuleCandidateStatus>(text)) return *status;
  return std::unexpected(ToolCallError::invalid_arguments(fmt::format("unknown status filter: {}", text)));
}

nlohmann::json import_outcome_json(const store::rule_candidates::ImportOutcome& outcome) {
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& [id, reason] : outcome.skipped) {
    skipped.push_back({{"id", id}, {"reason", json::to_wire(reason)}});
  }
  return {{"imported", outcome.imported}, {"skipped", std::move(skipped)}};
}

ToolResult import_candidates(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(std::string raw, required_str(arguments, "rawExport"));
  auto outcome = store::RuleCandidateStore(context.pool).import_raw(raw);
  // An export the ledger refuses is the caller's to fix: every import
  // failure, ledger steps included, is an argument failure.
  if (!outcome) return std::unexpected(ToolCallError::invalid_arguments(outcome.error().display()));
  return text_content(import_outcome_json(*outcome));
}

ToolResult list_candidates(const McpContext& context, const nlohmann::json& arguments) {
  std::optional<protocol::RuleCandidateStatus> status;
  // A status of another JSON type is ignored, as if absent.
  if (const nlohmann::json* value = member(arguments, "status"); value != nullptr && value->is_string()) {
    DADID_ASSIGN_OR_RETURN(status, parse_status(value->get_ref<const std::string&>()));
  }
  DADID_ASSIGN_OR_RETURN(auto candidates, as_tool(store::RuleCandidateStore(context.pool).list(status)));
  return text_content_json(protocol::write_rule_candidates(candidates));
}

ToolResult approve_candidate(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(Review review, review_arguments(arguments));
  const std::string reviewed_at = time::now_rfc3339_millis();
  DADID_ASSIGN_OR_RETURN(auto rule,
                         as_tool(store::RuleCandidateStore(context.pool).approve(review.id, review.reviewer, reviewed_at)));
  return text_content_json(protocol::write_rule(rule));
}

ToolResult reject_candidate(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(Review review, review_arguments(arguments));
  const std::string reviewed_at = time::now_rfc3339_millis();
  DADID_TRY(as_tool(store::RuleCandidateStore(context.pool).reject(review.id, review.reviewer, reviewed_at)));
  return text_content({{"rejected", review.id}});
}

}  // namespace dadid::daemon::mcp::tools::rule_candidate_tools
