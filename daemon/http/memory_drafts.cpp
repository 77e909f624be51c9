/*
 * Answers the two review requests on a memory draft. Accepting passes the ledger, the time and the
 * memory back end to draft_review::accept_draft and picks the error status by the step that
 * failed; rejecting is a single status transition in the draft store. Both take the id through
 * draft_id and report a refused review through refused.
 */
#include "daemon/http/memory_drafts.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/draft_review/accept.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::http::handlers {

namespace {

// A missing parameter becomes an empty id and is passed on like any other.
std::string draft_id(const Request& req) { return req.param("draft_id") ? *req.param("draft_id") : std::string(); }

ErrorAnswer refused(const DaemonError& error) { return ErrorAnswer::text(409, error.display()); }

ErrorAnswer accept_failed(const draft_review::AcceptFailure& failure) {
  using Step = draft_review::AcceptFailure::Step;
  switch (failure.step) {
    case Step::Review: return refused(failure.error);
    case Step::Mint: return ApiError::internal("mint atom: " + failure.error.display());
    case Step::Ingest:
      return ApiError::internal(fmt::format("ingest atom {}: {}", failure.record_id, failure.error.display()));
    case Step::Session:
    case Step::Decision: break;  // not asked of the route
  }
  // The steps that break out of the switch end here. With no default label, a compiler that warns
  // about unhandled enumerators will point out a newly added step.
  return ErrorAnswer::daemon_error(failure.error);
}

}  // namespace

Answer accept_draft(const AppState& state, Request& req) {
  draft_review::AcceptRequest request{.draft_id = draft_id(req),
                                      .reviewer = std::string(draft_review::kHttpReviewer),
                                      .reviewed_at = state.clock(),
                                      .drafts = state.ledger,
                                      .sessions = state.ledger,
                                      .memory = state.memory};
  DADID_ASSIGN_OR_RETURN(auto accepted, or_answer(draft_review::accept_draft(request), accept_failed));
  nlohmann::json body = nlohmann::json::object();
  body["draft"] = protocol::to_value(accepted.draft);
  // The field is written even when no atom was stored, as null, so its presence tells a client
  // nothing.
  body["ingestedMemoryId"] = accepted.memory_id ? nlohmann::json(*accepted.memory_id) : nlohmann::json(nullptr);
  return Response::json(200, json::write_value(body));
}

Answer reject_draft(const AppState& state, Request& req) {
  // Whatever error the transition returns goes through refused, so it answers 409.
  DADID_TRY(or_answer(store::DraftStore(state.ledger)
                          .transition(draft_id(req), draft_review::kHttpReviewer, state.clock(),
                                      protocol::DraftStatus::kRejected, protocol::AuditAction::kDraftRejected),
                      refused));
  return Response::empty(204);
}

}  // namespace dadid::daemon::http::handlers
