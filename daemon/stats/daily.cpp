/*
 * Answers the daily statistics request by asking the judgment store for per-day rows in the
 * machine's time zone and copying them into the records that the two descriptors write as JSON.
 * The request's contents are not used.
 */
#include "daemon/stats/daily.hpp"

#include <utility>

#include "dadid_json/codec.hpp"
#include "daemon/base/step_error.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::stats {

namespace {

// avgScore is the one optional field; write_null asks for an explicit null when a day has no
// average.
constexpr auto kStatsDayRow =
    json::record<DayStats>("DayStats", json::optional("avgScore", &DayStats::avg_score).write_null(),
                           json::required("date", &DayStats::date),
                           json::required("sessionCount", &DayStats::session_count));
constexpr auto kStatsDailyAnswer = json::record<DailyStats>("DailyStats", json::required("days", &DailyStats::days));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(DayStats, kStatsDayRow)
DADID_JSON_WRITE_RECORD_IMPL(DailyStats, kStatsDailyAnswer)

Result<DailyStats> daily(const DailyDeps& deps, const net::server::Request&) {
  const auto zone = local_day::zone();
  // The machine's zone is ours to know: its absence is our failure.
  if (!zone) return fail(step_failed("", DaemonError::config(zone.error())));
  DADID_ASSIGN_OR_RETURN(const auto days,
                         in_step(store::HelmJudgmentStore(deps.ledger).daily_stats(kStatsWindowDays, *zone),
                                 "daily stats: "));
  DailyStats out;
  out.days.reserve(days.size());
  // The braces fill DayStats by position, so their order must follow its declaration: average,
  // date, count.
  for (const auto& d : days) out.days.push_back({d.average_score, d.day, d.sessions});
  return out;
}

}  // namespace dadid::daemon::stats
