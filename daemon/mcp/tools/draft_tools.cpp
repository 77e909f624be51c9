#include "daemon/mcp/tools/draft_tools.hpp"

#include <fmt/format.h>

#include "daemon/mcp/tools/query_tools.hpp"
#include "daemon/mcp/tools/rule_candidate_tools.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::mcp::tools::draft_tools {

namespace {

using rule_candidate_tools::required_str;
using rule_candidate_tools::validate_and_prefix_reviewer;

struct Review {
  std::string draft_id;
  std::string reviewer;  // prefixed
};

// "draft_id", then "reviewer", then the reviewer rule; the first failure wins.
std::expected<Review, ToolCallError> review_arguments(const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(std::string id, required_str(arguments, "draft_id"));
  DADID_ASSIGN_OR_RETURN(std::string reviewer, required_str(arguments, "reviewer"));
  DADID_ASSIGN_OR_RETURN(std::string prefixed, validate_and_prefix_reviewer(reviewer));
  return Review{std::move(id), std::move(prefixed)};
}

// Correct and reject: the review without the accept checks.
ToolResult transition(const McpContext& context, const nlohmann::json& arguments, protocol::DraftStatus status,
                      protocol::AuditAction action, std::string_view key) {
  DADID_ASSIGN_OR_RETURN(Review review, review_arguments(arguments));
  const std::string reviewed_at = time::now_rfc3339_millis();
  DADID_TRY(as_tool(store::DraftStore(context.pool).transition(review.draft_id, review.reviewer, reviewed_at, status,
                                                                action)));
  return text_content({{std::string(key), review.draft_id}});
}

}  // namespace

std::expected<protocol::DraftStatus, ToolCallError> parse_status(std::string_view text) {
  if (auto status = json::from_wire<protocol::DraftStatus>(text)) return *status;
  return std::unexpected(ToolCallError::invalid_arguments(fmt::format("unknown status filter: {}", text)));
}

std::expected<bool, ToolCallError> required_bool(const nlohmann::json& arguments, std::string_view key) {
  const nlohmann::json* value = member(arguments, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::unexpected(ToolCallError::invalid_arguments(fmt::format("missing or non-boolean `{}`", key)));
  }
  return value->get<bool>();
}

Result<void> require_ingest_capability(const memory::MemoryProvider* provider) {
  const std::string_view name = provider ? provider->capabilities().name : std::string_view("none");
  if (provider && provider->capabilities().supports_ingest) return {};
  return fail(DaemonError::unsupported(fmt::format(
      "drafts.accept requires an ingest-capable memory provider; active provider '{}' does not support ingest",
      name)));
}

ToolCallError map_accept_error(const draft_review::AcceptFailure& failure, std::string_view draft_id) {
  using Step = draft_review::AcceptFailure::Step;
  const DaemonError& error = failure.error;
  switch (failure.step) {
    case Step::Review:
      if (error.kind() == DaemonError::Kind::PolicyRejected) {
        return ToolCallError::invalid_arguments(fmt::format(
            "accept blocked by secret re-scan ({}); correct the named fields and retry", error.payload()));
      }
      break;
    case Step::Ingest:
      return ToolCallError::daemon(DaemonError::database(
          fmt::format("ingest of memory atom {} failed: {}; draft {} is still unreviewed, so the accept can be "
                      "retried",
                      failure.record_id, error.display(), draft_id)));
    case Step::Decision:
      return ToolCallError::daemon(DaemonError::database(
          fmt::format("draft {} was accepted but persisting decision {} failed: {}; the decision id is "
                      "deterministic, so accept can be retried idempotently",
                      draft_id, failure.record_id, error.display())));
    case Step::Session:
    case Step::Mint: break;
  }
  return ToolCallError::daemon(error);
}

nlohmann::json accept_result(const protocol::SessionMemoryDraft& draft, std::string_view memory_id) {
  nlohmann::json result = text_content_json(protocol::write_session_memory_draft(draft));
  result["ingestedMemoryId"] = std::string(memory_id);
  return result;
}

ToolResult drafts_list(const McpContext& context, const nlohmann::json& arguments) {
  std::optional<protocol::DraftStatus> status;
  // A status of another JSON type is ignored, as if absent.
  if (const nlohmann::json* value = member(arguments, "status"); value != nullptr && value->is_string()) {
    DADID_ASSIGN_OR_RETURN(status, parse_status(value->get_ref<const std::string&>()));
  }
  DADID_ASSIGN_OR_RETURN(auto drafts, as_tool(store::DraftStore(context.pool).list(status)));
  return text_content_json(protocol::write_session_memory_drafts(drafts));
}

ToolResult drafts_accept(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(Review review, review_arguments(arguments));
  const std::string reviewed_at = time::now_rfc3339_millis();
  DADID_TRY(as_tool(require_ingest_capability(context.memory.get())));
  const draft_review::AcceptRequest request{.draft_id = review.draft_id,
                                            .reviewer = review.reviewer,
                                            .reviewed_at = reviewed_at,
                                            .drafts = context.pool,
                                            .sessions = context.pool,
                                            .memory = context.memory,
                                            .session_read_errors = true,
                                            .decisions = context.pool};
  auto accepted = draft_review::accept_draft(request);
  if (!accepted) return std::unexpected(map_accept_error(accepted.error(), review.draft_id));
  return accept_result(accepted->draft, accepted->memory_id.value_or(""));
}

ToolResult drafts_correct(const McpContext& context, const nlohmann::json& arguments) {
  return transition(context, arguments, protocol::DraftStatus::kCorrected, protocol::AuditAction::kDraftCorrected,
                    "corrected");
}

ToolResult drafts_reject(const McpContext& context, const nlohmann::json& arguments) {
  return transition(context, arguments, protocol::DraftStatus::kRejected, protocol::AuditAction::kDraftRejected,
                    "rejected");
}

ToolResult drafts_set_do_not_share(const McpContext& context, const nlohmann::json& arguments) {
  DADID_ASSIGN_OR_RETURN(std::string draft_id, required_str(arguments, "draft_id"));
  DADID_ASSIGN_OR_RETURN(bool value, required_bool(arguments, "value"));
  const std::string at = time::now_rfc3339_millis();
  DADID_TRY(as_tool(store::DraftStore(context.pool).set_do_not_share(draft_id, value, at)));
  return text_content({{"do_not_share", value}, {"draft_id", draft_id}});
}

}  // namespace dadid::daemon::mcp::tools::draft_tools
