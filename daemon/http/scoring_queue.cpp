/*
 * Builds a status report of the scoring work from a series of ledger reads, the scoring
 * configuration and the state of the model credential. The first ledger or local-day step that
 * fails ends the request with its label in the message, so a partial report is never sent. The
 * credential check is different: it turns its own failures into a state word. Values that do not
 * exist appear as null, so the top-level keys of the report are the same in each answer.
 */
#include "daemon/http/scoring_queue.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::scoring_queue {

namespace {

// Outcomes listed under "recent".
constexpr std::int64_t kRecentOutcomes = 8;

// The value of `r`, or 500 "{label}: {full text}" as plain text.
template <class T>
std::expected<T, ErrorAnswer> step(Result<T> r, std::string_view label) {
  return or_text(std::move(r), 500, fmt::format("{}: ", label));
}

// A local-day helper's failure, as a configuration error, behind the label.
template <class T>
std::expected<T, ErrorAnswer> local_step(std::expected<T, std::string> r, std::string_view label) {
  // The helper's error is a bare string, so it is wrapped as a configuration error first; its
  // display text then follows the label.
  return or_answer(std::move(r), [label](const std::string& e) {
    return ErrorAnswer::text(500, fmt::format("{}: {}", label, DaemonError::config(e).display()));
  });
}

// Nothing becomes an explicit null, which keeps the key in the report.
nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json counts_object(const store::QueueCounts& c) {
  nlohmann::json out = nlohmann::json::object();
  out["failed"] = c.failed;
  out["processing"] = c.processing;
  out["queued"] = c.queued;
  out["scored"] = c.scored;
  out["skipped"] = c.skipped;
  out["waitingForSubstance"] = c.waiting_for_substance;
  return out;
}

nlohmann::json cap_value(const config::ScoringConfig& config) {
  return config.daily_call_cap ? nlohmann::json(*config.daily_call_cap) : nlohmann::json(nullptr);
}

}  // namespace

// Works down from what must exist at all: both model services, then a readable credential, then a
// base URL for it. A failed credential read and an absent credential both give "none". Without a
// base URL, only a LocalSlm credential is told apart, as "runtimeUnverified".
std::string_view judge_state(const AppState& state) {
  if (!state.model_api || !state.model_keys) return "none";
  const auto credential = state.model_keys->get_credential();
  // The first test covers a failed read, the second a read that found no credential.
  if (!credential || !*credential) return "none";
  if (state.model_api->base_url_for_credential(**credential)) return "available";
  return (*credential)->provider == model::ModelProvider::LocalSlm ? "runtimeUnverified" : "none";
}

// Does all fallible reads first and assembles the JSON afterwards, when nothing can turn the
// answer into an error any more. The reads share no transaction, so a job that moves on between
// two of them can show up differently in the counts and in the job list.
Answer scoring_queue(const AppState& state, Request&) {
  const config::ScoringConfig& config = state.scoring;
  const store::ScoringQueueStore queue(state.ledger);

  DADID_ASSIGN_OR_RETURN(const auto counts, step(queue.counts(), "queue counts"));
  DADID_ASSIGN_OR_RETURN(const auto zone, local_step(local_day::zone(), "local zone"));
  // Taken once, so the UTC date and the local day below describe the same instant.
  const std::string now = time::now_rfc3339_millis();
  // Keeps what stands before the 'T': "2030-01-02T23:30:00.000Z" gives "2030-01-02". Model calls
  // are counted by this UTC date.
  const std::string utc_date = now.substr(0, now.find('T'));
  DADID_ASSIGN_OR_RETURN(const auto calls, step(queue.calls_today(utc_date), "calls today"));
  DADID_ASSIGN_OR_RETURN(const auto jobs, step(queue.active_job_states(), "active job states"));
  DADID_ASSIGN_OR_RETURN(const auto current, step(queue.processing_session(), "processing session"));
  // Scored sessions are counted by local day, unlike the calls. Near midnight the two can differ:
  // 23:30 UTC on the 2nd is already the 3rd in a zone one hour ahead.
  DADID_ASSIGN_OR_RETURN(const auto today, local_step(local_day::day_of(now, zone), "local day"));
  DADID_ASSIGN_OR_RETURN(const auto scored_today, step(queue.scored_on(today, zone), "scored today"));
  DADID_ASSIGN_OR_RETURN(const auto skip_reasons, step(queue.skip_reason_counts(), "skip reason counts"));
  DADID_ASSIGN_OR_RETURN(const auto last_failure, step(queue.last_failure(), "last failure"));
  DADID_ASSIGN_OR_RETURN(const auto recent, step(queue.recent_outcomes(kRecentOutcomes), "recent outcomes"));
  const std::string_view judge = judge_state(state);

  nlohmann::json body = nlohmann::json::object();
  const auto cap = config.daily_call_cap;
  // Reaching the cap is enough: with a cap of 50, 49 calls give false and 50 give true. Without a
  // cap this is never true.
  body["budgetReached"] = cap.has_value() && calls >= static_cast<std::int64_t>(*cap);
  body["callsToday"] = calls;
  body["counts"] = counts_object(counts);
  body["currentSession"] = optional_text(current);
  body["dailyCallCap"] = cap_value(config);
  body["enabled"] = config.enabled;
  nlohmann::json job_rows = nlohmann::json::array();
  for (const auto& j : jobs) {
    job_rows.push_back({{"sessionId", j.session_id}, {"state", j.state}, {"waitingForSubstance", j.waiting_for_substance}});
  }
  body["jobs"] = std::move(job_rows);
  body["judgeState"] = judge;
  if (last_failure) {
    body["lastError"] = {{"at", last_failure->finished_at},
                         {"message", last_failure->last_error},
                         {"sessionId", last_failure->session_id}};
  } else {
    body["lastError"] = nullptr;
  }
  // True only for "available"; a local credential still unverified counts as no key here.
  body["modelKeyPresent"] = judge == "available";
  nlohmann::json recent_rows = nlohmann::json::array();
  for (const auto& o : recent) {
    recent_rows.push_back({{"at", o.finished_at},
                           {"error", optional_text(o.last_error)},
                           {"level", optional_text(o.level)},
                           {"score", optional_int(o.score)},
                           {"sessionId", o.session_id},
                           {"state", o.state}});
  }
  body["recent"] = std::move(recent_rows);
  if (cap) {
    const auto c = static_cast<std::int64_t>(*cap);
    // Held at zero when the calls exceed the cap, as after the cap was lowered: cap 50 with 53
    // calls gives 0, not -3.
    body["remainingCalls"] = calls < c ? c - calls : 0;
  } else {
    body["remainingCalls"] = nullptr;
  }
  body["scoredToday"] = scored_today;
  nlohmann::json reasons = nlohmann::json::object();
  // Keyed by reason, so a reason listed twice would keep only its last count.
  for (const auto& [reason, n] : skip_reasons) reasons[reason] = n;
  body["skipReasons"] = std::move(reasons);
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::scoring_queue
