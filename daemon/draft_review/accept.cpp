/*
 * Carries one draft through separate calls to the stores and the memory back end, so the order of
 * the steps decides what a failure leaves behind. Nothing here undoes an earlier step: a failure
 * up to and including the ingest returns before the review is attempted, and once the review
 * commits only the proposed decision is left to make.
 */
#include "daemon/draft_review/accept.hpp"

#include "daemon/extract/ingest.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::draft_review {

namespace {

std::unexpected<AcceptFailure> failed(AcceptFailure::Step step, DaemonError error, std::string record_id = {}) {
  return std::unexpected(AcceptFailure{step, std::move(error), std::move(record_id)});
}

}  // namespace

// An unknown session is a success with default facts (no repository, not imported); only a failed
// read is an error.
Result<SessionFacts> session_facts(const store::LedgerPool& sessions, std::string_view session_id) {
  DADID_ASSIGN_OR_RETURN(auto session, store::AgentSessionStore(sessions).get_session(session_id));
  if (!session) return SessionFacts{};
  return SessionFacts{session->repo, session->origin == protocol::SessionOrigin::kImport};
}

std::expected<AcceptOutcome, AcceptFailure> accept_draft(const AcceptRequest& request) {
  const store::DraftStore drafts(request.drafts);
  // Without a back end the accept ends here, so sessions and decisions go unused even when the
  // request sets them.
  if (!request.memory) {
    auto draft = drafts.accept(request.draft_id, request.reviewer, request.reviewed_at);
    if (!draft) return failed(AcceptFailure::Step::Review, std::move(draft).error());
    return AcceptOutcome{std::move(*draft), std::nullopt};
  }

  // The memory is stored before the review commits, so a back end that
  // cannot take it leaves the draft unreviewed, to be accepted again later.
  // The atom's id comes from the draft alone: storing it twice is harmless.
  auto checked = drafts.check_accept(request.draft_id);
  if (!checked) return failed(AcceptFailure::Step::Review, std::move(checked).error());

  SessionFacts facts;
  if (request.sessions) {
    auto read = session_facts(*request.sessions, checked->session_id);
    if (read) {
      facts = std::move(*read);
    } else if (request.session_read_errors) {
      // Returned before the ingest, so this attempt has stored no atom and reviewed nothing.
      return failed(AcceptFailure::Step::Session, std::move(read).error());
    }
  }

  protocol::SessionMemoryDraft stamped = *checked;
  // Only the copy is stamped, since the review below is handed the draft as the check returned it.
  stamped.status = protocol::DraftStatus::kAccepted;
  auto atom = extract::draft_to_memory_atom(stamped, facts.repo, facts.imported, request.reviewed_at);
  if (!atom) return failed(AcceptFailure::Step::Mint, std::move(atom).error());
  if (auto ingested = request.memory->ingest(*atom); !ingested) {
    return failed(AcceptFailure::Step::Ingest, std::move(ingested).error(), atom->id);
  }

  auto draft = drafts.accept(request.draft_id, request.reviewer, request.reviewed_at, &*checked);
  if (!draft) return failed(AcceptFailure::Step::Review, std::move(draft).error());
  AcceptOutcome outcome{std::move(*draft), atom->id};

  if (request.decisions) {
    auto decision = extract::draft_to_decision(outcome.draft, facts.repo, request.reviewed_at);
    // By now the draft is accepted and its atom ingested, so a failure from here on reports an
    // error but takes neither back.
    if (!decision) return failed(AcceptFailure::Step::Mint, std::move(decision).error());
    // An existing decision under the same (session-derived) id is kept.
    if (auto stored = store::DecisionStore(*request.decisions).insert_if_absent(*decision); !stored) {
      return failed(AcceptFailure::Step::Decision, std::move(stored).error(), decision->id);
    }
  }
  return outcome;
}

}  // namespace dadid::daemon::draft_review
