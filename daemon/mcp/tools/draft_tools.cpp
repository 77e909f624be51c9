/*
 * Carries out the draft review tools on the context's ledger pool. The field tables decode and
 * check the arguments before a tool runs, which is why the tools read required values without
 * testing them. Correct and reject share one helper, while accept first tests the memory provider
 * and then rewords a failure according to the step that hit it. Store and review errors otherwise
 * pass through as daemon failures.
 */
#include "daemon/mcp/tools/draft_tools.hpp"

#include <fmt/format.h>

#include "daemon/draft_review/review.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::mcp::tools::draft_tools {

namespace {

constexpr auto kListFields =
    json::record<ListArgs>("ListArgs", arg<StatusFilter<protocol::DraftStatus>>("status", &ListArgs::status));
// The order here decides which fault is reported: with both members missing, the caller hears
// about draft_id first.
constexpr auto kReviewFields = json::record<ReviewArgs>("ReviewArgs", arg<Text>("draft_id", &ReviewArgs::draft_id),
                                                        arg<Reviewer>("reviewer", &ReviewArgs::reviewer));
constexpr auto kDoNotShareFields = json::record<DoNotShareArgs>(
    "DoNotShareArgs", arg<Text>("draft_id", &DoNotShareArgs::draft_id), arg<Flag>("value", &DoNotShareArgs::value));

using ReviewWithoutChecks = Result<void> (*)(const store::LedgerPool&, std::string_view, std::string_view,
                                              std::string_view);

// Correct and reject: the review without the accept checks.
ToolResult review_without_checks(const McpContext& context, const ReviewArgs& args, ReviewWithoutChecks review,
                                 std::string_view key) {
  // Present because the record's check refuses a missing or non-string draft_id; the same holds
  // for the reviewer, which already carries its prefix.
  const std::string& draft_id = *args.draft_id.value;
  DADID_TRY(as_tool(review(context.pool, draft_id, *args.reviewer.value, context.clock())));
  // The key names the outcome, so correcting draft d1 answers {"corrected":"d1"} inside the text
  // content.
  return text_content({{std::string(key), draft_id}});
}

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ListArgs, checked<kListFields>())
DADID_JSON_READ_RECORD_IMPL(ReviewArgs, checked<kReviewFields>())
DADID_JSON_READ_RECORD_IMPL(DoNotShareArgs, checked<kDoNotShareFields>())

Result<void> require_ingest_capability(const memory::MemoryProvider* provider) {
  // A null provider is reported under the name "none", so the refusal below can be worded the same
  // way in both cases.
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
      // Only a policy rejection returns early. Other review errors leave the switch and are passed
      // on unchanged, as are those of the Session and Mint steps.
      if (error.kind() == DaemonError::Kind::PolicyRejected) {
        return ToolCallError::invalid_arguments(fmt::format(
            "accept blocked by secret re-scan ({}); correct the named fields and retry", error.payload()));
      }
      break;
    case Step::Ingest:
      // Rebuilt as a database error whatever its kind was; the original survives only as display
      // text within the message. Here record_id is the memory atom, and the draft is still
      // unreviewed.
      return ToolCallError::daemon(DaemonError::database(
          fmt::format("ingest of memory atom {} failed: {}; draft {} is still unreviewed, so the accept can be "
                      "retried",
                      failure.record_id, error.display(), draft_id)));
    // By this step the draft is already accepted, so the message must not suggest that nothing
    // happened. Here record_id is the decision.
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
  // Added to the envelope itself, beside "content", so a client can read the id without parsing
  // the draft text.
  result["ingestedMemoryId"] = std::string(memory_id);
  return result;
}

ToolResult drafts_list(const McpContext& context, const ListArgs& args) {
  // With no status given, or one that is not a string, the value is empty and the list gets no
  // status to filter by. An unknown status name was refused earlier.
  DADID_ASSIGN_OR_RETURN(auto drafts, as_tool(store::DraftStore(context.pool).list(args.status.value)));
  return text_content_json(protocol::write_session_memory_drafts(drafts));
}

ToolResult drafts_accept(const McpContext& context, const ReviewArgs& args) {
  const std::string& draft_id = *args.draft_id.value;
  const std::string reviewed_at = context.clock();
  // Comes before accept_draft, so a missing or non-ingesting provider ends the call before the
  // accept begins.
  DADID_TRY(as_tool(require_ingest_capability(context.memory.get())));
  const draft_review::AcceptRequest request{.draft_id = draft_id,
                                            .reviewer = *args.reviewer.value,
                                            .reviewed_at = reviewed_at,
                                            .drafts = context.pool,
                                            .sessions = context.pool,
                                            .memory = context.memory,
                                            .session_read_errors = true,
                                            .decisions = context.pool};
  // Not passed through as_tool like the other calls: the failure also carries its step and record
  // id, which the mapping needs for its wording.
  auto accepted = draft_review::accept_draft(request);
  if (!accepted) return std::unexpected(map_accept_error(accepted.error(), draft_id));
  // When the accept yields no memory id, "ingestedMemoryId" is still present, as an empty string.
  return accept_result(accepted->draft, accepted->memory_id.value_or(""));
}

ToolResult drafts_correct(const McpContext& context, const ReviewArgs& args) {
  return review_without_checks(context, args, &draft_review::correct_draft, "corrected");
}

ToolResult drafts_reject(const McpContext& context, const ReviewArgs& args) {
  return review_without_checks(context, args, &draft_review::reject_draft, "rejected");
}

ToolResult drafts_set_do_not_share(const McpContext& context, const DoNotShareArgs& args) {
  const std::string& draft_id = *args.draft_id.value;
  // The inner value may itself be false; the check has only made sure that a boolean was sent.
  const bool value = *args.value.value;
  DADID_TRY(as_tool(store::DraftStore(context.pool).set_do_not_share(draft_id, value, context.clock())));
  return text_content({{"do_not_share", value}, {"draft_id", draft_id}});
}

}  // namespace dadid::daemon::mcp::tools::draft_tools
