/*
 * Builds the helm answers: scored days, a calibration report comparing day scores with the
 * developer's own labels, and stored judgments. The day list and the calibration share one path:
 * list sessions, read their marks, get one fold per session, and add the folds up by local day.
 * days needs the window that days_window made, since the zone and the session bound must belong
 * together. Events without a usable timestamp are counted along the way and logged once per
 * request instead of failing it, while store errors end the request with the failing step named in
 * the message.
 */
#include "daemon/steering/helm.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <variant>

#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "daemon/base/text.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/steering/helm_day_body.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/steering/helm_fold.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::helm {

namespace {

namespace pj = ::dadid::json;

using helm_factors::FactorSignals;

constexpr auto kHelmDays = pj::record<HelmDays>("HelmDays", pj::required("days", &HelmDays::days));
// The percentages are written as null when there is nothing to divide by, so a reader can tell
// that from a real 0.
constexpr auto kCalibrationReport = pj::record<CalibrationReport>(
    "CalibrationReport", pj::required("agreedDays", &CalibrationReport::agreed_days),
    pj::optional("agreementPercent", &CalibrationReport::agreement_percent).write_null(),
    pj::required("labelledDays", &CalibrationReport::labelled_days),
    pj::optional("majorityClassBaselinePercent", &CalibrationReport::majority_class_baseline_percent).write_null(),
    pj::required("provisionalStaysOn", &CalibrationReport::provisional_stays_on));
constexpr auto kDayLabelBody =
    pj::record<DayLabelBody>("DayLabelBody", pj::required("localDay", &DayLabelBody::local_day),
                             pj::required("label", &DayLabelBody::label), pj::optional("note", &DayLabelBody::note))
        .exact_positional();
constexpr auto kDayLabelAnswer = pj::record<DayLabelAnswer>(
    "DayLabelAnswer", pj::required("label", &DayLabelAnswer::label), pj::required("localDay", &DayLabelAnswer::local_day));
// Unlike the percentages above, these optional fields are not marked write_null: an unjudged
// session has no values for them.
constexpr auto kJudgment = pj::record<Judgment>(
    "Judgment", pj::optional("insufficientEvidence", &Judgment::insufficient_evidence),
    pj::required("judged", &Judgment::judged), pj::optional("judgedAt", &Judgment::judged_at),
    pj::optional("level", &Judgment::level), pj::optional("nCount", &Judgment::n_count),
    pj::optional("pCount", &Judgment::p_count), pj::optional("rubricVersion", &Judgment::rubric_version),
    pj::optional("score", &Judgment::score), pj::optional("verdicts", &Judgment::verdicts));
constexpr auto kProjectScore = pj::record<ProjectScore>(
    "ProjectScore", pj::required("insufficientEvidence", &ProjectScore::insufficient_evidence),
    pj::required("judgedAt", &ProjectScore::judged_at), pj::optional("level", &ProjectScore::level).write_null(),
    pj::optional("repo", &ProjectScore::repo).write_null(), pj::optional("score", &ProjectScore::score).write_null(),
    pj::required("sessionId", &ProjectScore::session_id),
    pj::optional("worktreePath", &ProjectScore::worktree_path).write_null());
constexpr auto kProjectScores =
    pj::record<ProjectScores>("ProjectScores", pj::required("sessions", &ProjectScores::sessions));

// A failed step of ours, its cause kept in the message.
DaemonError failed(std::string_view step, const DaemonError& cause) {
  return DaemonError::database(std::string(step) + cause.display());
}
// A failure worded in full by the caller; always ours.
DaemonError failed(std::string message) { return DaemonError::database(std::move(message)); }

// A store failure under the calibration step's own label.
template <class T>
Result<T> labelled(Result<T> r, std::string_view label) {
  // Takes the cause's payload, not its display text, because calibration() renders the resulting
  // error with display() under its own step label.
  if (!r) return fail(DaemonError::database(std::string(label) + r.error().payload()));
  return r;
}

// The marks of the sessions, in their order, when folds are kept: read
// before any of their events, so a fold kept at a mark holds at least what
// the mark says.
Result<std::vector<store::SessionEventsMark>> helm_session_marks(const Deps& deps,
                                                                 const store::AgentSessionStore& sessions,
                                                                 const std::vector<protocol::AgentSession>& listed) {
  // Without kept folds the marks are default values, still one per listed session, because callers
  // index marks and sessions with the same i.
  if (deps.folds == nullptr) return std::vector<store::SessionEventsMark>(listed.size());
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const auto& s : listed) ids.push_back(s.id);
  return sessions.event_marks(ids);
}

// The session's unreadable events added to the request's, as though its
// events had been read here.
void add_helm_unreadable(UnreadableEvents& into, const helm_fold::SessionHelm& fold) {
  // Returning early matters: a fold with nothing unreadable would otherwise put its
  // first_unreadable into first_id while the total is still 0. The id kept is that of the first
  // session, in list order, that has an unreadable event.
  if (fold.unreadable == 0) return;
  if (into.count == 0) into.first_id = fold.first_unreadable;
  into.count += fold.unreadable;
}

// Human prompt counts by local day over the newest sessions. An event whose
// observedAt names no instant counts nowhere.
Result<calibration_report::DayCounts> human_prompts_by_day(const Deps& deps, local_day::Zone zone,
                                                          UnreadableEvents& unreadable) {
  const store::AgentSessionStore sessions(deps.ledger);
  DADID_ASSIGN_OR_RETURN(const auto recent,
                         labelled(sessions.list_recent_sessions(kCalibrationSessions), "list sessions: "));
  DADID_ASSIGN_OR_RETURN(const auto marks,
                         labelled(helm_session_marks(deps, sessions, recent), "read session marks: "));
  calibration_report::DayCounts days;
  for (std::size_t i = 0; i < recent.size(); ++i) {
    DADID_ASSIGN_OR_RETURN(
        const auto fold,
        labelled(helm_fold::fold_of(sessions, recent[i].id, marks[i], zone, deps.folds.get()), "list events: "));
    add_helm_unreadable(unreadable, *fold);
    for (const auto& [day, d] : fold->days) {
      // Skipped before days[day] can create an entry, so a day without human prompts is absent
      // from the result, and handoffs recorded on it are not counted.
      if (d.mix.human == 0) continue;
      auto& counts = days[day];
      counts.turns += d.mix.human;
      counts.handoffs += d.handoffs;
    }
  }
  return days;
}

// Scores the days and hands them to report_of together with the stored labels. The ledger is read
// through deps for the prompts and through pool for the labels; calibration() passes the same pool
// for both.
Result<CalibrationReport> compute_calibration(const Deps& deps, const store::LedgerPool& pool) {
  auto zone = local_day::zone();
  if (!zone) return fail(DaemonError::config(zone.error()));
  UnreadableEvents unreadable;
  DADID_ASSIGN_OR_RETURN(const auto by_day, human_prompts_by_day(deps, *zone, unreadable));
  unreadable.warn("helm calibration");
  const auto window = calibration_report::apply_days_window(by_day, std::nullopt);
  std::vector<calibration_report::ScoredDay> scored;
  for (const auto& [day, counts] : window.days) {
    // No judge mean is passed, so the labels are compared with a score made from the prompt and
    // handoff counts alone, unlike the day list, which passes a mean where it has one.
    const auto score = helm_day::day_score_with_judge(counts, std::nullopt);
    // A day whose result is not a DayScore is left out, so report_of never gets a band for it.
    if (const auto* s = std::get_if<helm_day::DayScore>(&score)) scored.push_back({day, s->band});
  }
  DADID_ASSIGN_OR_RETURN(const auto labels, labelled(store::DayLabelStore(pool).list(), "list day labels: "));
  return report_of(scored, labels);
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(HelmDays, kHelmDays)
DADID_JSON_WRITE_RECORD_IMPL(CalibrationReport, kCalibrationReport)
DADID_JSON_RECORD_IMPL(DayLabelBody, kDayLabelBody)
DADID_JSON_WRITE_RECORD_IMPL(DayLabelAnswer, kDayLabelAnswer)
DADID_JSON_WRITE_RECORD_IMPL(Judgment, kJudgment)
DADID_JSON_WRITE_RECORD_IMPL(ProjectScore, kProjectScore)
DADID_JSON_WRITE_RECORD_IMPL(ProjectScores, kProjectScores)

std::uint32_t effective_days(const DaysQuery& query) {
  // Raising 0 to 1 keeps today in the window and stops n - 1 in days_window from dropping below
  // zero. Requests above kMaxDays are cut to it without an error.
  if (!query.days) return kDefaultDays;
  if (*query.days == 0) return 1;
  return std::min(*query.days, kMaxDays);
}

void UnreadableEvents::note(std::string_view event_id) {
  // Must run before the count goes up, or the first id would never be stored.
  if (count == 0) first_id = std::string(event_id);
  ++count;
}

void UnreadableEvents::warn(std::string_view route) const {
  if (count == 0) return;
  spdlog::warn("{}: left out {} session event(s) whose observedAt is not a timestamp; first event_id={}", route, count,
               first_id);
}

Result<DaysWindow> days_window(const Deps& deps, const DaysQuery& query) {
  DaysWindow window{.n = effective_days(query)};
  auto zone = local_day::zone();
  if (!zone) return fail(failed(DaemonError::config(zone.error()).display()));
  window.zone = *zone;
  // The clock is read once, so today and the bound derived from it cannot fall on either side of
  // midnight.
  const std::string now = deps.clock();
  auto today = local_day::day_of(now, window.zone);
  if (!today) return fail(failed(std::move(today.error())));
  window.today = std::move(*today);
  const auto today_ymd = local_day::parse_day(window.today);
  if (!today_ymd) return fail(failed("local today is unparseable: " + today_ymd.error()));
  // Today counts as one of the n days, hence n - 1: with n = 7 and today the 10th, the first day
  // is the 4th. Going through sys_days makes the subtraction carry over month and year ends.
  const std::chrono::year_month_day first_day{std::chrono::sys_days{*today_ymd} - std::chrono::days{window.n - 1}};
  auto bound = local_day::earliest_instant_of(local_day::day_text(first_day), window.zone);
  if (!bound) return fail(failed(std::move(bound.error())));
  window.bound = std::move(*bound);
  return window;
}

// Adds up every session's fold by day, looks up the judge's mean for each day, then picks the
// newest days and returns them oldest first.
Result<HelmDays> days(const Deps& deps, const DaysWindow& window) {
  const store::AgentSessionStore sessions(deps.ledger);
  auto listed = sessions.list_sessions_active_since(window.bound);
  if (!listed) return fail(failed("list sessions: ", listed.error()));
  auto marks = helm_session_marks(deps, sessions, *listed);
  if (!marks) return fail(failed("read session marks: ", marks.error()));
  // Each day's sums over the sessions, in day order.
  std::map<std::string, helm_fold::DayFold> days;
  UnreadableEvents unreadable;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto fold = helm_fold::fold_of(sessions, (*listed)[i].id, (*marks)[i], window.zone, deps.folds.get());
    if (!fold) return fail(failed("list events: ", fold.error()));
    add_helm_unreadable(unreadable, **fold);
    // An error in the signals fails the whole request, while unreadable events are only counted.
    // The calibration path does not check this, as it uses only the prompt mix and the handoffs.
    if (const auto& e = (*fold)->signal_error) return fail(failed("five-factor signals: " + e->message()));
    for (const auto& [day, d] : (*fold)->days) {
      auto& sum = days[day];
      FactorSignals::merge(sum.signals, d.signals);
      sum.mix.merge(d.mix);
      sum.handoffs += d.handoffs;
    }
  }
  unreadable.warn("helm days");

  std::map<std::string, double> judge_means;
  {
    const auto stats = store::HelmJudgmentStore(deps.ledger).daily_stats(window.n, window.zone);
    if (!stats) return fail(failed("daily judge stats: ", stats.error()));
    for (const auto& s : *stats) {
      // A day without an average gets no entry, so the lookup below passes on nullopt and not a
      // mean of 0.
      if (s.average_score) judge_means[s.day] = *s.average_score;
    }
  }

  HelmDays out;
  // The days listed are those with a classified prompt turn.
  for (auto it = days.rbegin(); it != days.rend() && out.days.size() < window.n; ++it) {
    const auto& [day, sum] = *it;
    // Skipped days do not use up one of the n places. With n = 2 and the newest three days holding
    // 4, 0 and 5 classified turns, the first and third are listed.
    if (sum.mix.total() == 0) continue;
    const auto mean = judge_means.find(day);
    out.days.push_back(helm_day_body::body(
        day, helm_day::DayTurns{sum.mix.human, sum.handoffs}, sum.signals,
        mean != judge_means.end() ? std::optional<double>(mean->second) : std::nullopt, sum.mix));
  }
  // The loop ran newest first so that the size limit drops the oldest days. The order is turned
  // back before attach_shareable_directions, which therefore sees the days oldest first.
  std::reverse(out.days.begin(), out.days.end());
  helm_day_body::attach_shareable_directions(out.days);
  return out;
}

std::optional<std::uint64_t> rounded_percent(std::uint64_t part, std::uint64_t whole) {
  // Nothing to compare gives no percentage instead of a division by zero. For example, 2 of 3
  // gives 403 / 6 = 67, and 1 of 8, exactly 12.5, gives 208 / 16 = 13.
  if (whole == 0) return std::nullopt;
  // (part × 200 + whole) / (whole × 2): the nearest integer, halves up.
  return (part * 200 + whole) / (whole * 2);
}

CalibrationReport report_of(std::span<const calibration_report::ScoredDay> scored,
                            std::span<const store::DayLabel> labels) {
  const auto agreement = calibration_report::agreement_of(scored, labels);
  std::uint64_t good = 0;
  // Any label other than "good" falls into bad below, which is why put_day_label admits just the
  // two words.
  for (const auto& l : labels) good += l.label == "good" ? 1 : 0;
  const std::uint64_t bad = labels.size() - good;
  CalibrationReport out;
  out.agreed_days = agreement.agreed;
  out.labelled_days = agreement.compared;
  out.agreement_percent = rounded_percent(agreement.agreed, agreement.compared);
  // What always guessing the commoner label would score: 7 good and 3 bad give 70. It is taken
  // over all labels, whereas the agreement above covers only the days that were compared.
  out.majority_class_baseline_percent = rounded_percent(std::max(good, bad), labels.size());
  // Both minimums must be reached before this turns false; meeting them exactly is enough. The day
  // count is that of compared days, so a label that could not be compared does not help. With none
  // compared, the missing percentage counts as 0.
  out.provisional_stays_on =
      out.labelled_days < kMinLabelledDays || out.agreement_percent.value_or(0) < kMinAgreementPercent;
  return out;
}

Result<CalibrationReport> calibration(const Deps& deps, const Request&) {
  auto report = compute_calibration(deps, deps.ledger);
  // Every cause comes out as a database error here, even the config error of a failed zone lookup,
  // whose text is kept in the message.
  if (!report) return fail(failed("compute calibration report: ", report.error()));
  return std::move(*report);
}

Result<DayLabelAnswer> put_day_label(const Deps& deps, const Request&, DayLabelBody& body) {
  // The strict form only: a looser day would be stored and never match a
  // scored day.
  if (!local_day::parse_day(body.local_day)) {
    return fail(
        DaemonError::invalid_input("malformed day " + quote_literal(body.local_day) + " (want YYYY-MM-DD)"));
  }
  // The match is exact, so "Good" is refused. Both checks come before the store call, so a refused
  // body writes nothing.
  if (body.label != "good" && body.label != "bad") {
    return fail(
        DaemonError::invalid_input("unknown label " + quote_literal(body.label) + " (want one of: good, bad)"));
  }
  const auto stored = store::DayLabelStore(deps.ledger).upsert(body.local_day, body.label, body.note, deps.clock());
  if (!stored) return fail(failed("persist day label: ", stored.error()));
  return DayLabelAnswer{body.label, body.local_day};
}

Result<Judgment> judgment(const Deps& deps, const Request& req) {
  const auto* session_id = req.param("session_id");
  const std::string id = session_id ? std::string(*session_id) : std::string();
  const auto stored = store::HelmJudgmentStore(deps.ledger).get(id);
  if (!stored) return fail(failed("get helm judgment: ", stored.error()));
  // The outer check was for a failed read; this one is for a session with no stored row, which is
  // a normal answer and not an error.
  if (!*stored) return Judgment{};
  const auto& row = **stored;
  // The verdicts are stored as JSON text and parsed here so that they nest in the answer as JSON,
  // not as a quoted string. Text that does not parse fails the request.
  auto verdicts = pj::read_text<nlohmann::json>(row.verdicts_json);
  if (!verdicts) return fail(failed("stored verdicts_json is unparseable: " + verdicts.error().text()));
  return Judgment{.insufficient_evidence = row.insufficient_evidence,
                  .judged = true,
                  .judged_at = row.judged_at,
                  .level = row.level,
                  .n_count = row.n_count,
                  .p_count = row.p_count,
                  .rubric_version = row.rubric_version,
                  .score = row.score,
                  .verdicts = std::move(*verdicts)};
}

Result<ProjectScores> project_scores(const Deps& deps, const Request&) {
  ProjectScores out;
  const auto rows = store::HelmJudgmentStore(deps.ledger).project_judgments(kProjectJudgments);
  if (!rows) return fail(failed("project judgments: ", rows.error()));
  for (const auto& r : *rows) {
    // The values are matched to ProjectScore's members by position, so reordering those members
    // means reordering this list too.
    out.sessions.push_back({r.insufficient_evidence, r.judged_at, r.level, r.repo, r.score, r.session_id,
                            r.worktree_path});
  }
  return out;
}

}  // namespace dadid::daemon::helm
