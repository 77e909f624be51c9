/*
 * Reports how the scoring queue stands, from ledger reads, the scoring settings and the judge's
 * credential. The ledger and local-day steps come first, and the first to fail ends the report
 * with an error naming that step. The judge's state is worked out afterwards and turns its own
 * failures into a state instead of an error. One clock reading serves the whole report: calls are
 * counted by the date in its text, scored sessions by local day. The record tables fix the key
 * names and order of the written answer.
 */
#include "daemon/scoring/scoring_queue.hpp"

#include "daemon/base/answer_codecs.hpp"
#include "daemon/base/step_error.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::scoring_queue {

namespace {

namespace pj = ::dadid::json;

constexpr auto kQueueCounts = pj::record<store::QueueCounts>(
    "QueueCounts", pj::required("failed", &store::QueueCounts::failed),
    pj::required("processing", &store::QueueCounts::processing), pj::required("queued", &store::QueueCounts::queued),
    pj::required("scored", &store::QueueCounts::scored), pj::required("skipped", &store::QueueCounts::skipped),
    pj::required("waitingForSubstance", &store::QueueCounts::waiting_for_substance));
constexpr auto kActiveJob = pj::record<store::ActiveJob>(
    "ActiveJob", pj::required("sessionId", &store::ActiveJob::session_id),
    pj::required("state", &store::ActiveJob::state),
    pj::required("waitingForSubstance", &store::ActiveJob::waiting_for_substance));
constexpr auto kLastFailure = pj::record<store::LastFailure>(
    "LastFailure", pj::required("at", &store::LastFailure::finished_at),
    pj::required("message", &store::LastFailure::last_error),
    pj::required("sessionId", &store::LastFailure::session_id));
// The JSON names differ from the fields in places: finished_at is written as "at" and last_error
// as "error". The optional ones use write_null(), so a missing level or score shows as null and
// the key stays.
constexpr auto kScoringOutcome = pj::record<store::ScoringOutcome>(
    "ScoringOutcome", pj::required("at", &store::ScoringOutcome::finished_at),
    pj::optional("error", &store::ScoringOutcome::last_error).write_null(),
    pj::optional("level", &store::ScoringOutcome::level).write_null(),
    pj::optional("score", &store::ScoringOutcome::score).write_null(),
    pj::required("sessionId", &store::ScoringOutcome::session_id),
    pj::required("state", &store::ScoringOutcome::state));
// The nested store types get their codecs here, through the tables above, so those must be
// declared before this one.
constexpr auto kQueueReport = pj::record<QueueReport>(
    "QueueReport", pj::required("budgetReached", &QueueReport::budget_reached),
    pj::required("callsToday", &QueueReport::calls_today),
    pj::required("counts", &QueueReport::counts).with_codec<WrittenAs<kQueueCounts>>(),
    pj::optional("currentSession", &QueueReport::current_session).write_null(),
    pj::optional("dailyCallCap", &QueueReport::daily_call_cap).write_null(),
    pj::required("enabled", &QueueReport::enabled),
    pj::required("jobs", &QueueReport::jobs).with_codec<WrittenAs<kActiveJob>>(),
    pj::required("judgeState", &QueueReport::judge_state),
    pj::optional("lastError", &QueueReport::last_error).write_null().with_codec<WrittenAs<kLastFailure>>(),
    pj::required("modelKeyPresent", &QueueReport::model_key_present),
    pj::required("recent", &QueueReport::recent).with_codec<WrittenAs<kScoringOutcome>>(),
    pj::optional("remainingCalls", &QueueReport::remaining_calls).write_null(),
    pj::required("scoredToday", &QueueReport::scored_today),
    pj::required("skipReasons", &QueueReport::skip_reasons));

// A local-day helper's failure, as a configuration error, behind its step.
template <class T>
Result<T> queue_local_step(std::expected<T, std::string> r, std::string_view step) {
  // The helpers report plain strings, so the text is wrapped in a DaemonError before the step is
  // put in front, which gives it the same form as a failed ledger step.
  if (!r) return fail(step_failed(step, DaemonError::config(r.error())));
  return std::move(*r);
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(QueueReport, kQueueReport)

std::string_view judge_state(const std::optional<Judge>& judge) {
  if (!judge) return "none";
  const auto credential = judge->keys->get_credential();
  // A key store that fails and one that holds no credential look the same to the caller: both are
  // "none".
  if (!credential || !*credential) return "none";
  // Only whether a base URL can be had is tested; the error itself is dropped. Without one, a
  // LocalSlm credential gives "runtimeUnverified", so that a configured local model can be told
  // from no judge at all, while other providers give "none".
  if (judge->api.base_url_for_credential(**credential)) return "available";
  return (*credential)->provider == model::ModelProvider::LocalSlm ? "runtimeUnverified" : "none";
}

Result<QueueReport> report(const Deps& deps, const Request&) {
  const store::ScoringQueueStore queue(deps.ledger);
  QueueReport out;
  DADID_ASSIGN_OR_RETURN(out.counts, in_step(queue.counts(), "queue counts: "));
  DADID_ASSIGN_OR_RETURN(const auto zone, queue_local_step(local_day::zone(), "local zone: "));
  const std::string now = deps.clock();
  // Keeps what stands before the "T": "2026-03-01T10:00:00.000Z" gives "2026-03-01". Text without
  // a "T" is kept whole.
  const std::string utc_date = now.substr(0, now.find('T'));
  DADID_ASSIGN_OR_RETURN(out.calls_today, in_step(queue.calls_today(utc_date), "calls today: "));
  DADID_ASSIGN_OR_RETURN(out.jobs, in_step(queue.active_job_states(), "active job states: "));
  DADID_ASSIGN_OR_RETURN(out.current_session, in_step(queue.processing_session(), "processing session: "));
  // Uses the same now as the call count, but in the local zone, so near midnight calls_today and
  // scored_today can cover different dates.
  DADID_ASSIGN_OR_RETURN(const auto today, queue_local_step(local_day::day_of(now, zone), "local day: "));
  DADID_ASSIGN_OR_RETURN(out.scored_today, in_step(queue.scored_on(today, zone), "scored today: "));
  DADID_ASSIGN_OR_RETURN(const auto skip_reasons, in_step(queue.skip_reason_counts(), "skip reason counts: "));
  DADID_ASSIGN_OR_RETURN(out.last_error, in_step(queue.last_failure(), "last failure: "));
  DADID_ASSIGN_OR_RETURN(out.recent, in_step(queue.recent_outcomes(kRecentOutcomes), "recent outcomes: "));

  out.judge_state = judge_state(deps.judge);
  // Stricter than its name: a credential that is stored but has no usable base URL leaves this
  // false.
  out.model_key_present = out.judge_state == "available";
  out.enabled = deps.scoring.enabled;
  out.daily_call_cap = deps.scoring.daily_call_cap;
  // Without a cap, budget_reached and remaining_calls keep their defaults. With a cap of 10, 7
  // calls leave 3 and the budget open; 10 or 12 calls mark it reached with 0 left, so the
  // remainder never goes negative. A cap of 0 is reached from the start.
  if (const auto cap = deps.scoring.daily_call_cap) {
    const auto c = static_cast<std::int64_t>(*cap);
    out.budget_reached = out.calls_today >= c;
    out.remaining_calls = out.calls_today < c ? c - out.calls_today : 0;
  }
  // Copied by assignment, so if a reason came twice the later count would win; the counts are not
  // added up.
  for (const auto& [reason, n] : skip_reasons) out.skip_reasons[reason] = n;
  return out;
}

}  // namespace dadid::daemon::scoring_queue
