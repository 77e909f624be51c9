/*
 * Measures the day bands against the stored day labels. On a read, compute sorts human prompts
 * into local days with human_prompts_by_day, scores each day from its prompt and handoff counts,
 * and passes the scored days and the labels to report_of, which does the arithmetic without
 * touching a store. Prompts are read through state.ledger and labels through the store pool, so
 * get_calibration refuses early when the pool is absent. The finished answer goes through
 * kept_answer under a key made from the zone.
 */
#include "daemon/http/helm_calibration_route.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/http/helm_day_route.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::helm_calibration_route {

namespace {

// A store failure under the report step's own label.
template <class T>
Result<T> labelled(Result<T> r, std::string_view label) {
  // The error is rebuilt with the label in front of its payload, so the message tells which of the
  // reads failed.
  if (!r) return fail(DaemonError::database(std::string(label) + r.error().payload()));
  return r;
}

// Human prompt texts by local day over the newest sessions. An event whose
// observedAt names no instant counts nowhere.
Result<calibration_report::DayPrompts> human_prompts_by_day(const store::LedgerPool& ledger, local_day::Zone zone,
                                                           helm_day_route::UnreadableEvents& unreadable) {
  const store::AgentSessionStore sessions(ledger);
  DADID_ASSIGN_OR_RETURN(const auto recent, labelled(sessions.list_recent_sessions(kSessionLimit), "list sessions: "));
  calibration_report::DayPrompts days;
  for (const auto& session : recent) {
    DADID_ASSIGN_OR_RETURN(const auto events, labelled(sessions.list_events(session.id), "list events: "));
    std::vector<std::optional<std::string>> at;
    at.reserve(events.size());
    local_day::DayOf day_of(zone);
    for (const auto& e : events) {
      auto day = day_of(e.observed_at);
      if (!day) unreadable.note(e.id);
      // An unreadable event still takes a slot. Skipping it would shift the later entries, and the
      // lookup by seq below would give turns the wrong day.
      at.push_back(day ? std::optional<std::string>(std::move(*day)) : std::nullopt);
    }
    const auto turns = turns::derive_all_turns(events);
    for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
      if (c.authorship != protocol::Authorship::kHuman) continue;
      // seq counts events from 1, so seq 1 reads slot 0. A seq of 0 turns into a huge index, which
      // the bounds check drops.
      const auto index = static_cast<std::size_t>(c.turn->seq - 1);
      if (index >= at.size() || !at[index]) continue;
      days[*at[index]].push_back(c.turn->summary);
    }
  }
  return days;
}

Result<CalibrationReport> compute(const AppState& state, const store::LedgerPool& pool) {
  auto zone = local_day::zone();
  if (!zone) return fail(DaemonError::config(zone.error()));
  helm_day_route::UnreadableEvents unreadable;
  DADID_ASSIGN_OR_RETURN(const auto by_day, human_prompts_by_day(state.ledger, *zone, unreadable));
  // Warned once after all sessions are read, so a request logs one line however many events were
  // left out.
  unreadable.warn("helm calibration");
  const auto window = calibration_report::apply_days_window(by_day, std::nullopt);
  std::vector<calibration_report::ScoredDay> scored;
  for (const auto& [day, texts] : window.days) {
    std::uint64_t handoffs = 0;
    for (const auto& t : texts) {
      // classify_turn's first class, without working out the others.
      if (helm_day::handoff_opener(t)) ++handoffs;
    }
    const auto score = helm_day::day_score_with_judge({texts.size(), handoffs}, std::nullopt);
    // A result that holds no DayScore adds no scored day, so a label on that day finds nothing to
    // be compared with.
    if (const auto* s = std::get_if<helm_day::DayScore>(&score)) scored.push_back({day, s->band});
  }
  DADID_ASSIGN_OR_RETURN(const auto labels, labelled(store::DayLabelStore(pool).list(), "list day labels: "));
  return report_of(scored, labels);
}

}  // namespace

// Whole-number arithmetic throughout. 1 of 8 gives (200 + 8) / 16 = 13, from 12.5; 2 of 3 gives
// (400 + 3) / 6 = 67.
std::optional<std::uint64_t> rounded_percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  // (part × 200 + whole) / (whole × 2): the nearest integer, halves up.
  return (part * 200 + whole) / (whole * 2);
}

CalibrationReport report_of(std::span<const calibration_report::ScoredDay> scored,
                            std::span<const store::DayLabel> labels) {
  const auto agreement = calibration_report::agreement_of(scored, labels);
  std::uint64_t good = 0;
  // Whatever is not "good" counts as bad, which holds because put_day_label accepts just these two
  // words.
  for (const auto& l : labels) good += l.label == "good" ? 1 : 0;
  const std::uint64_t bad = labels.size() - good;
  CalibrationReport out;
  out.agreed_days = agreement.agreed;
  out.labelled_days = agreement.compared;
  out.agreement_percent = rounded_percent(agreement.agreed, agreement.compared);
  // The baseline is taken over all labels, while the agreement is taken over the compared days. 9
  // good and 5 bad labels give (1800 + 14) / 28 = 64.
  out.majority_class_baseline_percent = rounded_percent(std::max(good, bad), labels.size());
  // Both thresholds must be reached to end the provisional state. With 14 compared days, 10 agreed
  // make 71 percent and end it, 9 make 64 and do not. The rounded percentage is what is tested, so
  // 16 of 23 (69.6) passes as 70.
  out.provisional_stays_on = out.labelled_days < kMinLabelledDays || out.agreement_percent.value_or(0) < kMinAgreementPercent;
  return out;
}

Answer get_calibration(const AppState& state, Request&) {
  if (!state.store_pool) return std::unexpected(ErrorAnswer::internal("ledger pool unavailable"));
  const auto read = [&]() -> Answer {
    DADID_ASSIGN_OR_RETURN(const auto report,
                           or_json_internal(compute(state, *state.store_pool), "compute calibration report: "));
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = nlohmann::json::object();
    out["agreedDays"] = report.agreed_days;
    out["agreementPercent"] = opt(report.agreement_percent);
    out["labelledDays"] = report.labelled_days;
    out["majorityClassBaselinePercent"] = opt(report.majority_class_baseline_percent);
    out["provisionalStaysOn"] = report.provisional_stays_on;
    return Response::json(200, json::write_value(out));
  };
  // The report follows from the ledger and the zone alone.
  const auto zone = local_day::zone();
  // Without a zone there is no key to keep an answer under. The direct read asks for the zone
  // again, and compute reports the failure as a configuration error.
  if (!zone) return read();
  return kept_answer(state, fmt::format("helm calibration|{}", fmt::ptr(*zone)), read);
}

}  // namespace dadid::daemon::http::helm_calibration_route
