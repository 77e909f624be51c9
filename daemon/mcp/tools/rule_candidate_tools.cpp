/*
 * Decodes the arguments of the rule candidate tools and hands the work to a RuleCandidateStore
 * built on the context's pool for that one call, so nothing is kept here between calls. Import and
 * the two reviews change the ledger, while list reads it. Store errors go through as_tool except
 * on import, which reports them as bad arguments.
 */
#include "daemon/mcp/tools/rule_candidate_tools.hpp"

#include "dadid_protocol/rule.hpp"

namespace dadid::daemon::mcp::tools::rule_candidate_tools {

namespace {

constexpr auto kImportFields =
    json::record<ImportArgs>("ImportArgs", arg<Text>("rawExport", &ImportArgs::raw_export));
constexpr auto kListFields =
    json::record<ListArgs>("ListArgs", arg<StatusFilter<protocol::RuleCandidateStatus>>("status", &ListArgs::status));
// The reviewer is decoded by Reviewer and not by Text, so the handlers pass the value on as it is
// and must not add the prefix again.
constexpr auto kReviewFields = json::record<ReviewArgs>("ReviewArgs", arg<Text>("id", &ReviewArgs::id),
                                                        arg<Reviewer>("reviewer", &ReviewArgs::reviewer));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ImportArgs, checked<kImportFields>())
DADID_JSON_READ_RECORD_IMPL(ListArgs, checked<kListFields>())
DADID_JSON_READ_RECORD_IMPL(ReviewArgs, checked<kReviewFields>())

nlohmann::json import_outcome_json(const store::rule_candidates::ImportOutcome& outcome) {
  // Starts as an array so that an import with nothing skipped answers [] and not null.
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& [id, reason] : outcome.skipped) {
    skipped.push_back({{"id", id}, {"reason", json::to_wire(reason)}});
  }
  return {{"imported", outcome.imported}, {"skipped", std::move(skipped)}};
}

ToolResult import_candidates(const McpContext& context, const ImportArgs& args) {
  auto outcome = store::RuleCandidateStore(context.pool).import_raw(*args.raw_export.value);
  // An export the ledger refuses is the caller's to fix: every import
  // failure, ledger steps included, is an argument failure.
  if (!outcome) return std::unexpected(ToolCallError::invalid_arguments(outcome.error().display()));
  return text_content(import_outcome_json(*outcome));
}

ToolResult list_candidates(const McpContext& context, const ListArgs& args) {
  // The status goes to the store as the optional it is, empty when none was given.
  DADID_ASSIGN_OR_RETURN(auto candidates, as_tool(store::RuleCandidateStore(context.pool).list(args.status.value)));
  return text_content_json(protocol::write_rule_candidates(candidates));
}

ToolResult approve_candidate(const McpContext& context, const ReviewArgs& args) {
  // Read before the store call, so the time of the decision comes from the daemon's clock and not
  // from the caller.
  const std::string reviewed_at = context.clock();
  DADID_ASSIGN_OR_RETURN(auto rule, as_tool(store::RuleCandidateStore(context.pool)
                                                .approve(*args.id.value, *args.reviewer.value, reviewed_at)));
  return text_content_json(protocol::write_rule(rule));
}

ToolResult reject_candidate(const McpContext& context, const ReviewArgs& args) {
  const std::string reviewed_at = context.clock();
  DADID_TRY(as_tool(
      store::RuleCandidateStore(context.pool).reject(*args.id.value, *args.reviewer.value, reviewed_at)));
  // Reached only when the store accepted the rejection; the answer repeats the caller's id.
  return text_content({{"rejected", *args.id.value}});
}

}  // namespace dadid::daemon::mcp::tools::rule_candidate_tools
