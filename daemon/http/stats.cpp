/*
 * Answers the judged sessions per local day as JSON rows. The local zone is settled first, because
 * it decides which day a judgment falls on; the store then groups and averages, and this code only
 * shapes the rows in the order received.
 */
#include "daemon/http/stats.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::stats {

Answer daily_stats(const AppState& state, Request&) {
  // A zone that cannot be worked out is reported as a configuration error, before the ledger is
  // read.
  DADID_ASSIGN_OR_RETURN(const auto zone, or_answer(local_day::zone(), [](const std::string& e) {
    return ErrorAnswer::internal(DaemonError::config(e).display());
  }));
  const store::HelmJudgmentStore judgments(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto days,
                         or_json_internal(judgments.daily_stats(kStatsWindowDays, zone), "daily stats: "));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& d : days) {
    nlohmann::json row = nlohmann::json::object();
    // A double, so a whole average is written as 80.0.
    row["avgScore"] = d.average_score ? nlohmann::json(*d.average_score) : nlohmann::json(nullptr);
    row["date"] = d.day;
    // The session count stands beside an average that may be null, so a day without an average
    // still gets its row.
    row["sessionCount"] = d.sessions;
    rows.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["days"] = std::move(rows);
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::stats
