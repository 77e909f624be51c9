/*
 * Carries out the review of decision drafts on top of the ledger stores. Keep and discard work in
 * two steps: the draft store records the review first, and only then is the linked decision moved,
 * so a failed move shows up as a false flag in the answer and not as an error. The session-start
 * reminder reads a kept draft, marks it surfaced and returns the copy it read. An operation that
 * writes reads the clock once, so its writes carry the same time.
 */
#include "daemon/decision_drafts/decision_drafts.hpp"

#include <spdlog/spdlog.h>

#include "daemon/base/answer_codecs.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/decision_store.hpp"

namespace dadid::daemon::decision_drafts {

namespace {

namespace pj = ::dadid::json;

constexpr auto kDraftList =
    pj::record<DraftList>("DraftList", pj::required("drafts", &DraftList::drafts).with_codec<SortedValue>());
constexpr auto kMetricsAnswer = pj::record<MetricsAnswer>(
    "MetricsAnswer", pj::required("metrics", &MetricsAnswer::metrics).with_codec<SortedValue>());
constexpr auto kKeepAnswer =
    pj::record<KeepAnswer>("KeepAnswer", pj::required("decisionMerged", &KeepAnswer::decision_merged),
                           pj::required("kept", &KeepAnswer::kept).with_codec<SortedValue>());
constexpr auto kDiscardAnswer =
    pj::record<DiscardAnswer>("DiscardAnswer", pj::required("decisionRejected", &DiscardAnswer::decision_rejected),
                              pj::required("discarded", &DiscardAnswer::discarded));
// write_null keeps the `context` key in the answer when there is no reminder, where a plain
// optional would be left out.
constexpr auto kSessionStartAnswer = pj::record<SessionStartAnswer>(
    "SessionStartAnswer", pj::optional("context", &SessionStartAnswer::context).write_null(),
    pj::required("records", &SessionStartAnswer::records).with_codec<SortedValue>());

constexpr std::string_view kDraftReviewActor = "user:local";

// A request without the `id` parameter gives an empty id, which goes to the store like any other.
std::string draft_path_id(const Request& req) { return req.param("id") ? *req.param("id") : std::string(); }

// The decision move that follows a review: its outcome is only reported.
// "Not proposed" and "missing" are ordinary; a ledger fault is logged.
template <class T>
bool draft_transition_done(const Result<T>& moved, std::string_view what, std::string_view decision_id) {
  if (moved) return true;
  const auto kind = moved.error().kind();
  if (kind != DaemonError::Kind::InvalidInput && kind != DaemonError::Kind::NotFound) {
    spdlog::warn("{} after draft review failed decision={} error={}", what, decision_id, moved.error().display());
  }
  return false;
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(DraftList, kDraftList)
DADID_JSON_WRITE_RECORD_IMPL(MetricsAnswer, kMetricsAnswer)
DADID_JSON_WRITE_RECORD_IMPL(KeepAnswer, kKeepAnswer)
DADID_JSON_WRITE_RECORD_IMPL(DiscardAnswer, kDiscardAnswer)
DADID_JSON_WRITE_RECORD_IMPL(SessionStartAnswer, kSessionStartAnswer)

std::string session_start_copy(const std::vector<DecisionRecordDraft>& drafts) {
  std::string out = "Vudiri Dadid \u2014 you decided this here before:\n";
  for (const auto& d : drafts) {
    out += "  \u2022 \u201c" + d.decided.text + "\u201d";
    // The constraint is optional; without one the bullet ends at the closing quote of the
    // decision.
    if (d.constraint) out += " \u2014 because \u201c" + d.constraint->text + "\u201d";
    out += '\n';
  }
  out += "Not settled law. If today's work changes it, change it deliberately.\n";
  return out;
}

Result<DraftList> list_pending(const Deps& deps, const Request&, const ListParams& params) {
  DADID_ASSIGN_OR_RETURN(auto drafts, store::DecisionDraftStore(deps.ledger).list_pending(params.session_id));
  return DraftList{std::move(drafts)};
}

Result<MetricsAnswer> metrics(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto metrics, store::DecisionDraftStore(deps.ledger).metrics(deps.clock()));
  return MetricsAnswer{metrics};
}

Result<KeepAnswer> keep(const Deps& deps, const Request& req, std::optional<store::DraftEdits>& edits) {
  const std::string id = draft_path_id(req);
  const std::string at = deps.clock();
  // A draft that is unknown or an edit that is refused returns here, before the decision has been
  // touched.
  DADID_ASSIGN_OR_RETURN(auto kept, store::DecisionDraftStore(deps.ledger).keep(id, edits, at));
  auto& draft = kept.first;
  // The draft is already kept at this point, so a decision that is no longer proposed, or a ledger
  // fault, only turns the flag false.
  const bool merged = draft_transition_done(
      store::DecisionStore(deps.ledger)
          .transition_with_audit(draft.decision_id, at, kDraftReviewActor, std::nullopt,
                                 protocol::AuditAction::kDecisionMerged, protocol::DecisionStatus::kMerged),
      "decision merge", draft.decision_id);
  // The draft is moved out last, because the transition above still reads its decision id.
  return KeepAnswer{merged, std::move(draft)};
}

Result<DiscardAnswer> discard(const Deps& deps, const Request& req) {
  const std::string id = draft_path_id(req);
  const std::string at = deps.clock();
  const store::DecisionDraftStore drafts(deps.ledger);
  // Read before the discard: the decision id used below comes from this row, and an unknown id
  // gets a NotFound that names it.
  DADID_ASSIGN_OR_RETURN(const auto found, drafts.get(id));
  if (!found) return fail(DaemonError::not_found("draft '" + id + "' not found"));
  DADID_TRY(drafts.discard(id, at));
  const std::string& decision_id = found->decision_id;
  const bool rejected = draft_transition_done(
      store::DecisionStore(deps.ledger)
          .reject_with_audit(decision_id, at, kDraftReviewActor, std::string("decision record discarded at review")),
      "decision rejection", decision_id);
  return DiscardAnswer{rejected, id};
}

Result<SessionStartAnswer> session_start(const Deps& deps, const Request&, const SessionStartParams& params) {
  // A missing, empty or blank repo ends in the empty answer without any ledger access.
  const std::string repo = params.repo ? std::string(trim_unicode(*params.repo)) : std::string();
  if (repo.empty()) return SessionStartAnswer{};
  const store::DecisionDraftStore store(deps.ledger);
  // The 1 asks for just the decision last kept here; the loop and the text below would cope with
  // more.
  DADID_ASSIGN_OR_RETURN(auto drafts, store.kept_for_repo(repo, 1));
  if (drafts.empty()) return SessionStartAnswer{};
  const std::string at = deps.clock();
  // The first failed mark ends the request with its error, so a reminder is not handed out unless
  // it has been counted.
  for (const auto& d : drafts) DADID_TRY(store.mark_surfaced(d.id, at));
  // The records as read: this surfacing is not in their counts yet.
  std::string context = session_start_copy(drafts);
  return SessionStartAnswer{std::move(context), std::move(drafts)};
}

}  // namespace dadid::daemon::decision_drafts
