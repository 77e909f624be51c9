/*
 * Decides whether a session should be paused, records that decision, and serves the experiment
 * report and the consent setting. An evaluation goes from the day's breaker to the evidence, then
 * to the engine, and last to the store's claim, whose result settles what the caller is told.
 * Reads and the claim are separate steps, so the claim can still refuse what the earlier reads
 * allowed. State lives in the ledger, apart from the settle passes shared through Deps.
 */
#include "daemon/pause/pause.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "daemon/base/text.hpp"
#include "daemon/pause/checkpoint.hpp"
#include "daemon/pause/history.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/pause/triggers.hpp"
#include "daemon/pause/workspace.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pause {

namespace {

namespace pj = ::dadid::json;
namespace keys = store::app_settings;

constexpr auto kEvaluateBody =
    pj::record<EvaluateBody>("EvaluateBody", pj::required("sessionId", &EvaluateBody::session_id));
constexpr auto kConsentBody =
    pj::record<ConsentBody>("ConsentBody", pj::required("consented", &ConsentBody::consented));
// notice and pausingSuspended are left unset by a default answer, while pause is required and so
// is written even when it is null.
constexpr auto kEvaluateAnswer = pj::record<EvaluateAnswer>(
    "EvaluateAnswer", pj::optional("notice", &EvaluateAnswer::notice), pj::required("pause", &EvaluateAnswer::pause),
    pj::optional("pausingSuspended", &EvaluateAnswer::pausing_suspended));
constexpr auto kConsentAnswer =
    pj::record<ConsentAnswer>("ConsentAnswer", pj::required("consented", &ConsentAnswer::consented));
constexpr auto kExperimentAnswer =
    pj::record<ExperimentAnswer>("ExperimentAnswer", pj::required("experiment", &ExperimentAnswer::experiment));

// A local-day helper's failure, as a configuration error.
template <class T>
Result<T> local_step(std::expected<T, std::string> r) {
  if (!r) return fail(DaemonError::config(r.error()));
  return std::move(*r);
}

std::string notice_text() {
  return fmt::format(
      "Dadid has stopped pausing you for today. It went past its own limit of {} pauses in one day, which is a fault "
      "on our side, not something you did. Pausing resumes tomorrow.",
      kBreakerLimit);
}

bool touches_files(const std::vector<protocol::AgentSessionEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const auto& e) { return !e.files_touched.empty(); });
}

// The breaker's answer.
Result<EvaluateAnswer> suspended(const store::LedgerPool& ledger, std::string_view today, std::string_view now) {
  // The claim comes before the text is chosen, so that repeated suspensions on one day do not
  // repeat the notice. If the claim itself fails, the caller gets that error and no suspension
  // answer.
  DADID_ASSIGN_OR_RETURN(const bool claimed, claim_suspension_notice(ledger, today, now));
  // Both branches have type optional<string>, so the outer optional of `notice` is set either way.
  // A lost claim therefore gives a present notice without text, which differs from the unset
  // notice of an ordinary answer.
  return EvaluateAnswer{.notice = claimed ? std::optional<std::string>(notice_text()) : std::nullopt,
                        .pause = nullptr,
                        .pausing_suspended = true};
}

}  // namespace

DADID_JSON_READ_RECORD_IMPL(EvaluateBody, kEvaluateBody)
DADID_JSON_READ_RECORD_IMPL(ConsentBody, kConsentBody)
DADID_JSON_WRITE_RECORD_IMPL(EvaluateAnswer, kEvaluateAnswer)
DADID_JSON_WRITE_RECORD_IMPL(ConsentAnswer, kConsentAnswer)
DADID_JSON_WRITE_RECORD_IMPL(ExperimentAnswer, kExperimentAnswer)

std::vector<store::Revision> lookback(const store::LedgerPool& ledger, const std::string& workspace_root,
                                      std::string_view now) {
  const auto now_secs = time::unix_secs_of(now);
  if (!now_secs) {
    spdlog::warn("pause: unparseable clock; skipping the consequence lookback now={}", now);
    return {};
  }
  // Subtracting the window from a time near the smallest 64-bit value would overflow, which is
  // undefined for signed integers, so the start is clamped there. A normal clock just subtracts:
  // 10,000,000 gives 2,224,000.
  const std::int64_t since = *now_secs < std::numeric_limits<std::int64_t>::min() + kLookbackSecs
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : *now_secs - kLookbackSecs;
  auto revisions =
      store::VersionHistoryStore(ledger).revisions_in({workspace_root}, since, *now_secs, kLookbackRevisionCap);
  // A failed read is logged and answered with an empty list, not passed on, so evaluation
  // continues without revision counts or co-changes.
  if (!revisions) {
    spdlog::warn(
        "pause: consequence lookback unreadable; unwatched_consequence stays silent and the other four triggers are "
        "unaffected error={} workspace_root={}",
        revisions.error().display(), workspace_root);
    return {};
  }
  return std::move(*revisions);
}

Result<Evidence> gather(const store::LedgerPool& ledger, std::string_view session_id, std::string_view today,
                        std::string_view now) {
  const store::AgentSessionStore sessions(ledger);
  Evidence ev;
  DADID_ASSIGN_OR_RETURN(ev.session_events, sessions.list_events(session_id));
  DADID_ASSIGN_OR_RETURN(ev.behaviour_history, sessions.behaviour_before(session_id, kBehaviourWindow));
  // The session's own events go last to keep the order Checkpoints::discover expects. It tracks
  // reads by session id, so joining the lists never pairs one session's read with another's
  // accepted change.
  ev.behaviour_history.insert(ev.behaviour_history.end(), ev.session_events.begin(), ev.session_events.end());

  DADID_ASSIGN_OR_RETURN(const auto session, sessions.get_session(session_id));
  if (session) ev.workspace_root = workspace::canonical_workspace_root(session->worktree_path);
  // Without touched files ChangeHistory::of_session returns an empty history whatever the
  // revisions are, so the query is skipped. It is also skipped when no workspace root is known,
  // for instance when the session has no stored row.
  if (ev.workspace_root && touches_files(ev.session_events)) ev.revisions = lookback(ledger, *ev.workspace_root, now);

  DADID_ASSIGN_OR_RETURN(ev.merged_decisions, store::DecisionStore(ledger).list(protocol::DecisionStatus::kMerged));
  DADID_ASSIGN_OR_RETURN(ev.budget, store::NudgeBudgetStore(ledger).get_or_default(today));
  DADID_ASSIGN_OR_RETURN(ev.fired_kinds, store::PauseTrialStore(ledger).fired_kinds(session_id));
  DADID_ASSIGN_OR_RETURN(const auto consent, stored_consent(ledger));
  // Declined and not asked both become false here; the engine is told only whether consent was
  // granted.
  ev.consent = consent == experiment::ConsentState::kGranted;
  return ev;
}

Result<store::ClaimResult> claim_slot(const store::LedgerPool& ledger, const store::PauseClaim& claim) {
  return store::PauseTrialStore(ledger).claim_pause_slot(claim);
}

Result<experiment::ConsentState> stored_consent(const store::LedgerPool& ledger) {
  DADID_ASSIGN_OR_RETURN(const auto stored, keys::read(ledger, keys::kPauseTrialConsent));
  if (!stored) return experiment::ConsentState::kNotAsked;
  // The comparison after trimming is exact and case-sensitive: " true " is granted, but "True" or
  // an empty value counts as not asked.
  const auto value = trim_unicode(*stored);
  if (value == "true") return experiment::ConsentState::kGranted;
  if (value == "false") return experiment::ConsentState::kDeclined;
  return experiment::ConsentState::kNotAsked;
}

Result<void> store_consent(const store::LedgerPool& ledger, bool granted, std::string_view now) {
  return keys::write(ledger, keys::kPauseTrialConsent, granted ? "true" : "false", now);
}

Result<bool> claim_suspension_notice(const store::LedgerPool& ledger, std::string_view local_day,
                                     std::string_view now) {
  return keys::claim(ledger, keys::kPauseBreakerAnnouncedDay, local_day, now);
}

Result<EvaluateAnswer> evaluate(const Deps& deps, const Request&, EvaluateBody& body) {
  // The clock is read once, and the local day, the lookback and the claim all use this reading. A
  // second reading could fall past midnight and book the pause on a different day from the one
  // checked.
  const std::string now = deps.clock();
  DADID_ASSIGN_OR_RETURN(const auto zone, local_step(local_day::zone()));
  DADID_ASSIGN_OR_RETURN(const std::string today, local_step(local_day::day_of(now, zone)));

  const store::PauseTrialStore trials(deps.ledger);
  DADID_ASSIGN_OR_RETURN(const auto delivered, trials.delivered_count(today));
  // Checked before any evidence is gathered, so a suspended day costs little. With 4 delivered
  // pauses evaluation goes on; with 5 it stops here.
  if (delivered >= kBreakerLimit) return suspended(deps.ledger, today, now);

  DADID_ASSIGN_OR_RETURN(const auto ev, gather(deps.ledger, body.session_id, today, now));
  const auto history = ChangeHistory::of_session(ev.session_events, ev.revisions);
  const auto checkpoints = Checkpoints::discover(ev.behaviour_history);
  // The values are positional, so their order must follow PauseContext's own.
  const PauseContext context{body.session_id, ev.session_events, ev.merged_decisions, history,  checkpoints,
                             ev.budget,       today,             ev.fired_kinds,      ev.consent};
  const auto decision = decide_pause(context);
  if (!decision) return EvaluateAnswer{};

  const store::PauseClaim claim{.session_id = body.session_id,
                                .trigger = decision->candidate.kind,
                                .arm = decision->assignment,
                                .touched_paths = decision->candidate.touched_paths,
                                .workspace_root = ev.workspace_root,
                                .other_eligible = decision->also_matched,
                                .now = now,
                                .local_day = today};
  // The decision is recorded before anything is answered, so a pause reaches the caller only after
  // its claim has succeeded.
  DADID_ASSIGN_OR_RETURN(const auto outcome, claim_slot(deps.ledger, claim));
  switch (outcome) {
    case store::ClaimResult::kClaimed: {
      // A claimed decision may yield no pause. The answer then has a null pause and looks the same
      // as one where the engine decided nothing.
      const auto pause = decision->to_pause();
      return EvaluateAnswer{.pause = pause ? pj::to_value(*pause) : nlohmann::json(nullptr)};
    }
    // No transaction spans the count above and this claim, so another evaluation can use up the
    // limit in between. The answer is then the same as for the early check.
    case store::ClaimResult::kCeilingReached:
      return suspended(deps.ledger, today, now);
    // Losing the slot or the budget is an ordinary outcome, not an error: the caller gets an empty
    // answer.
    case store::ClaimResult::kSlotTaken:
    case store::ClaimResult::kBudgetSpent:
      break;
  }
  return EvaluateAnswer{};
}

Result<ExperimentAnswer> experiment_report(const Deps& deps, const Request&) {
  const store::PauseTrialStore trials(deps.ledger);
  const store::VersionHistoryStore history(deps.ledger);
  // Settling must come before the tallies are read, or trials whose window has just closed would
  // still be reported as pending.
  DADID_TRY(deps.settled->settle(trials, history, deps.clock()));

  DADID_ASSIGN_OR_RETURN(const auto tallies, trials.outcome_tallies());
  // Only the listed trials are limited to kReportedTrials; the report's counts come from the
  // tallies.
  DADID_ASSIGN_OR_RETURN(auto recent, trials.recent_trials(kReportedTrials));
  std::reverse(recent.begin(), recent.end());
  DADID_ASSIGN_OR_RETURN(const auto consent, stored_consent(deps.ledger));
  return ExperimentAnswer{pj::to_value(experiment::aggregate(tallies, recent, consent))};
}

Result<ConsentAnswer> get_consent(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto consent, stored_consent(deps.ledger));
  // False covers both a refusal and a question never answered.
  return ConsentAnswer{consent == experiment::ConsentState::kGranted};
}

Result<ConsentAnswer> set_consent(const Deps& deps, const Request&, ConsentBody& body) {
  DADID_TRY(store_consent(deps.ledger, body.consented, deps.clock()));
  // Echoes the requested value without reading it back; a failed write has already returned its
  // error.
  return ConsentAnswer{body.consented};
}

}  // namespace dadid::daemon::pause
