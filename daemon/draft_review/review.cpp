/*
 * Answers accept and reject requests through the shared review functions and turns their failures
 * into errors for the client. Accepting runs accept_draft, lets the failed step pick the error,
 * and on success builds the JSON answer by hand around append_draft. Rejecting and correcting are
 * single store transitions that differ only in status and audit action.
 */
#include "daemon/draft_review/review.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/draft_review/accept.hpp"
#include "daemon/draft_review/draft_list.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::draft_review {

namespace {

// A request without the parameter yields an empty id, which is passed on to the store as it is.
std::string reviewed_draft_id(const net::server::Request& req) {
  const std::string* id = req.param("draft_id");
  return id ? *id : std::string();
}

// The kind is dropped: even a database error from the store leaves here as a policy rejection.
DaemonError refused_review(const DaemonError& error) { return DaemonError::policy_rejected(error.display()); }

// A failure after the checks is never answered as a refused review.
DaemonError review_step_failed(const DaemonError& error, std::string text) {
  // A policy rejection raised by the ingest, for example, becomes a Database error, while other
  // kinds pass unchanged.
  const auto kind = error.kind() == DaemonError::Kind::PolicyRejected ? DaemonError::Kind::Database : error.kind();
  return DaemonError(kind, std::move(text));
}

DaemonError accept_error(const AcceptFailure& failure) {
  using Step = AcceptFailure::Step;
  switch (failure.step) {
    // Covers both the checks and the review itself, so a review that fails after the ingest is
    // also answered as refused.
    case Step::Review: return refused_review(failure.error);
    case Step::Mint: return review_step_failed(failure.error, "mint atom: " + failure.error.display());
    case Step::Ingest:
      return review_step_failed(failure.error,
                                fmt::format("ingest atom {}: {}", failure.record_id, failure.error.display()));
    // accept leaves session_read_errors false and decisions unset, and these steps fail only when
    // those are set.
    case Step::Session:
    case Step::Decision: break;  // not asked of this front end
  }
  return review_step_failed(failure.error, failure.error.display());
}

}  // namespace

Result<void> reject_draft(const store::LedgerPool& drafts, std::string_view draft_id, std::string_view reviewer,
                          std::string_view reviewed_at) {
  return store::DraftStore(drafts).transition(draft_id, reviewer, reviewed_at, protocol::DraftStatus::kRejected,
                                              protocol::AuditAction::kDraftRejected);
}

Result<void> correct_draft(const store::LedgerPool& drafts, std::string_view draft_id, std::string_view reviewer,
                           std::string_view reviewed_at) {
  return store::DraftStore(drafts).transition(draft_id, reviewer, reviewed_at, protocol::DraftStatus::kCorrected,
                                              protocol::AuditAction::kDraftCorrected);
}

Result<WrittenJson> accept(const ReviewDeps& deps, const net::server::Request& req) {
  // The clock is read once, so the review and the atom carry the same time. Drafts and sessions
  // come from the same ledger.
  const AcceptRequest request{.draft_id = reviewed_draft_id(req),
                              .reviewer = std::string(kHttpReviewer),
                              .reviewed_at = deps.clock(),
                              .drafts = deps.ledger,
                              .sessions = deps.ledger,
                              .memory = deps.memory};
  auto accepted = accept_draft(request);
  if (!accepted) return fail(accept_error(accepted.error()));
  WrittenJson out;
  out.text = R"({"draft":)";
  append_draft(out.text, accepted->draft);
  out.text += R"(,"ingestedMemoryId":)";
  // With no back end the key is still written, as "ingestedMemoryId":null.
  if (accepted->memory_id) {
    json::append_string(out.text, *accepted->memory_id);
  } else {
    out.text += "null";
  }
  out.text += '}';
  return out;
}

Result<std::optional<WrittenJson>> reject(const ReviewDeps& deps, const net::server::Request& req) {
  if (auto done = reject_draft(deps.ledger, reviewed_draft_id(req), kHttpReviewer, deps.clock()); !done) {
    return fail(refused_review(done.error()));
  }
  // Success is a Result holding an empty optional, not an error.
  return std::optional<WrittenJson>{};
}

}  // namespace dadid::daemon::draft_review
