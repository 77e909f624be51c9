/*
 * Decides whether a session gets a pause now, and serves the consent switch that feeds into that
 * decision. An evaluation fixes the time and local day, checks the day's delivered count, gathers
 * evidence, asks the engine and then claims the slot; a pause is sent only after that claim
 * succeeds. The day's limit can stop a request at the early count or at the claim, and both lead
 * to the same suspension answer. Store failures pass through small adapters that turn them into
 * plain-text answers, so each step can return early.
 */
#include "daemon/http/pause_route.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/pause/checkpoint.hpp"
#include "daemon/pause/history.hpp"
#include "daemon/pause/triggers.hpp"
#include "daemon/pause/workspace.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::pause_route {

namespace pj = dadid::json;

namespace {

constexpr auto kEvaluateBody =
    pj::record<EvaluateBody>("EvaluateBody", pj::required("sessionId", &EvaluateBody::session_id));
constexpr auto kConsentBody =
    pj::record<ConsentBody>("ConsentBody", pj::required("consented", &ConsentBody::consented));

constexpr std::string_view kLedgerUnavailable = "ledger unavailable; cannot evaluate a pause";

ErrorAnswer failure(const DaemonError& error) { return ErrorAnswer::text(500, "pause: " + error.display()); }

// Adapts a store result to the handler's error type, keeping the value on success, so the
// assign-or-return macros can leave the handler directly.
template <class T>
std::expected<T, ErrorAnswer> step(Result<T> r) {
  return or_text(std::move(r), 500, "pause: ");
}

// A local-day helper's failure, as a configuration error.
template <class T>
std::expected<T, ErrorAnswer> local_step(std::expected<T, std::string> r) {
  return or_answer(std::move(r), [](const std::string& e) { return failure(DaemonError::config(e)); });
}

Response json_answer(const nlohmann::json& value) { return Response::json(200, pj::write_value(value)); }

std::string notice_text() {
  return fmt::format(
      "Dadid has stopped pausing you for today. It went past its own limit of {} pauses in one day, which is a fault "
      "on our side, not something you did. Pausing resumes tomorrow.",
      kBreakerLimit);
}

// False for a session without events as well as for one whose events name no files; gather then
// skips the revision query.
bool touches_files(const std::vector<protocol::AgentSessionEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const auto& e) { return !e.files_touched.empty(); });
}

}  // namespace

DADID_JSON_READ_RECORD_IMPL(EvaluateBody, kEvaluateBody)
DADID_JSON_READ_RECORD_IMPL(ConsentBody, kConsentBody)

std::vector<store::Revision> lookback(const AppState& state, const std::string& workspace_root, std::string_view now) {
  // The window is computed in whole seconds, so a clock text that does not parse leaves no usable
  // bounds and the query is not attempted.
  const auto now_secs = time::unix_secs_of(now);
  if (!now_secs) {
    spdlog::warn("pause: unparseable clock; skipping the consequence lookback now={}", now);
    return {};
  }
  // Clamps the start to the smallest 64-bit value, since signed subtraction below it would be
  // undefined behaviour. An ordinary time takes the other branch: 1,700,000,000 less 7,776,000
  // gives a start of 1,692,224,000.
  const std::int64_t since = *now_secs < std::numeric_limits<std::int64_t>::min() + kLookbackSecs
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : *now_secs - kLookbackSecs;
  auto revisions =
      store::VersionHistoryStore(state.ledger).revisions_in({workspace_root}, since, *now_secs, kLookbackRevisionCap);
  if (!revisions) {
    spdlog::warn(
        "pause: consequence lookback unreadable; unwatched_consequence stays silent and the other four triggers are "
        "unaffected error={} workspace_root={}",
        revisions.error().display(), workspace_root);
    // An empty list is also what a quiet workspace gives, so callers cannot tell the two apart;
    // the log line above is the only trace of the failure.
    return {};
  }
  return std::move(*revisions);
}

std::expected<Evidence, ErrorAnswer> gather(const AppState& state, std::string_view session_id, std::string_view today,
                                            std::string_view now) {
  const store::AgentSessionStore sessions(state.ledger);
  Evidence ev;
  DADID_ASSIGN_OR_RETURN(ev.session_events, step(sessions.list_events(session_id)));
  DADID_ASSIGN_OR_RETURN(ev.behaviour_history, step(sessions.behaviour_before(session_id, kBehaviourWindow)));
  // The session's own events are copied, not moved, because evaluate_pause still reads
  // session_events separately. Appending them last keeps them after the other sessions' events.
  ev.behaviour_history.insert(ev.behaviour_history.end(), ev.session_events.begin(), ev.session_events.end());

  DADID_ASSIGN_OR_RETURN(const auto session, step(sessions.get_session(session_id)));
  if (session) ev.workspace_root = pause::workspace::canonical_workspace_root(session->worktree_path);
  // Needs both a known workspace and at least one touched file. A missing session row leaves
  // workspace_root empty, so revisions stays empty and the evaluation goes on without it.
  if (ev.workspace_root && touches_files(ev.session_events)) ev.revisions = lookback(state, *ev.workspace_root, now);

  // The decision store may be absent, so it is tested before the dereference below. The session
  // reads come first, so a failure there answers 500 before this 503 can be reached.
  if (!state.decisions) return std::unexpected(ErrorAnswer::text(503, std::string(kLedgerUnavailable)));
  DADID_ASSIGN_OR_RETURN(ev.merged_decisions, step(state.decisions->list(protocol::DecisionStatus::kMerged)));
  DADID_ASSIGN_OR_RETURN(ev.budget, step(store::NudgeBudgetStore(state.ledger).get_or_default(today)));
  DADID_ASSIGN_OR_RETURN(ev.fired_kinds, step(store::PauseTrialStore(state.ledger).fired_kinds(session_id)));
  DADID_ASSIGN_OR_RETURN(ev.consent, step(state.pause_trial_consent()));
  return ev;
}

Result<store::ClaimResult> claim_slot(const AppState& state, const store::PauseClaim& claim) {
  return store::PauseTrialStore(state.ledger).claim_pause_slot(claim);
}

Answer suspension_json(const AppState& state, std::string_view today, std::string_view now) {
  // The claim's result decides who gets the notice: true carries the text, false carries null.
  // Both answers still mark pausing as suspended, so a client must not read a null notice as
  // pausing being active.
  DADID_ASSIGN_OR_RETURN(const bool claimed, step(state.claim_pause_suspension_notice(today, now)));
  return json_answer({{"notice", claimed ? nlohmann::json(notice_text()) : nlohmann::json(nullptr)},
                      {"pause", nullptr},
                      {"pausingSuspended", true}});
}

Answer evaluate_pause(const AppState& state, Request&, EvaluateBody& body) {
  // The clock is read once and reused for the local day, the lookback and the claim. Separate
  // readings around midnight could count a pause against one day and record it under another.
  const std::string now = state.clock();
  DADID_ASSIGN_OR_RETURN(const auto zone, local_step(local_day::zone()));
  DADID_ASSIGN_OR_RETURN(const std::string today, local_step(local_day::day_of(now, zone)));

  const store::PauseTrialStore trials(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto delivered, step(trials.delivered_count(today)));
  // Checked before any evidence is read, so a suspended day costs little. With a limit of 5, a
  // count of 4 goes on to the engine and a count of 5 stops here.
  if (delivered >= kBreakerLimit) return suspension_json(state, today, now);

  DADID_ASSIGN_OR_RETURN(const auto ev, gather(state, body.session_id, today, now));
  const auto history = pause::ChangeHistory::of_session(ev.session_events, ev.revisions);
  const auto checkpoints = pause::Checkpoints::discover(ev.behaviour_history);
  const pause::PauseContext context{body.session_id, ev.session_events, ev.merged_decisions, history,  checkpoints,
                                    ev.budget,       today,             ev.fired_kinds,      ev.consent};
  const auto decision = pause::decide_pause(context);
  // Nothing is claimed when the engine finds no reason to pause, so this path writes no trial.
  if (!decision) return json_answer({{"pause", nullptr}});

  const store::PauseClaim claim{.session_id = body.session_id,
                                .trigger = decision->candidate.kind,
                                .arm = decision->assignment,
                                .touched_paths = decision->candidate.touched_paths,
                                .workspace_root = ev.workspace_root,
                                .other_eligible = decision->also_matched,
                                .now = now,
                                .local_day = today};
  // The engine judged evidence read earlier, outside the claim's transaction, and another request
  // may have changed the day since. The claim therefore has the last word, and no pause may be
  // answered before it returns.
  DADID_ASSIGN_OR_RETURN(const auto outcome, step(claim_slot(state, claim)));
  switch (outcome) {
    case store::ClaimResult::kClaimed: {
      // A claimed trial does not always show something: to_pause may give nothing for the chosen
      // arm, and the answer is then null although the trial was recorded.
      const auto pause = decision->to_pause();
      return json_answer({{"pause", pause ? pj::to_value(*pause) : nlohmann::json(nullptr)}});
    }
    // Reached when the early count was still below the limit but the claim found the ceiling met,
    // for example after a concurrent request.
    case store::ClaimResult::kCeilingReached:
      return suspension_json(state, today, now);
    case store::ClaimResult::kSlotTaken:
    // Losing the slot or having no budget left is a normal outcome, answered with the same null
    // pause as no decision at all.
    case store::ClaimResult::kBudgetSpent:
      break;
  }
  return json_answer({{"pause", nullptr}});
}

Answer get_pause_trial_consent(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const bool consented, step(state.pause_trial_consent()));
  return json_answer({{"consented", consented}});
}

Answer put_pause_trial_consent(const AppState& state, Request&, ConsentBody& body) {
  // The new value is echoed only after the store accepted it; a failed write returns its error
  // instead.
  DADID_TRY(step(state.set_pause_trial_consent(body.consented)));
  return json_answer({{"consented", body.consented}});
}

}  // namespace dadid::daemon::http::pause_route
