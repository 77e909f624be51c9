#include "daemon/http/digest.hpp"

#include <chrono>

#include "dadid_json/writer.hpp"
#include "daemon/digest/digest.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::http::digest {

namespace {

namespace engine = ::dadid::daemon::digest;

Answer summary_answer(const engine::DailySteeringSummary& summary, std::optional<std::string_view> visibility) {
  try {
    return Response::json(200, json::write_value(engine::summary_wire(summary, visibility)));
  } catch (const std::exception& e) {
    return std::unexpected(ErrorAnswer::internal(std::string("serialize daily digest: ") + e.what()));
  }
}

// The summary of the query's day, with the answers its steps fail with.
std::expected<engine::DailySteeringSummary, ErrorAnswer> summary_of(const AppState& state, const DigestQuery& query) {
  DADID_ASSIGN_OR_RETURN(const auto day, resolve_day(query.date, state.clock()));
  DADID_ASSIGN_OR_RETURN(const auto tz, zone());
  return or_json_internal(engine::compute(state.ledger, day, tz), "compute daily digest: ");
}

}  // namespace

std::expected<DigestQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto date, query_form::find_value(query, "date"));
  return DigestQuery{std::move(date)};
}

std::expected<local_day::Zone, ErrorAnswer> zone() {
  return or_answer(local_day::zone(),
                   [](const std::string& e) { return ErrorAnswer::internal(DaemonError::config(e).display()); });
}

std::expected<std::string, ErrorAnswer> resolve_day(const std::optional<std::string>& date, std::string_view now,
                                                    ZoneLookup zone_of) {
  if (date) {
    if (!local_day::parse_day(*date)) {
      return std::unexpected(ErrorAnswer::bad_request("malformed date (want YYYY-MM-DD): " + *date));
    }
    return *date;
  }
  DADID_ASSIGN_OR_RETURN(const auto tz, zone_of());
  DADID_ASSIGN_OR_RETURN(const auto today, or_json_text(local_day::day_of(now, tz), 500, ""));
  DADID_ASSIGN_OR_RETURN(const auto parsed, or_json_text(local_day::parse_day(today), 500, "local today is unparseable: "));
  const std::chrono::year_month_day before{std::chrono::sys_days{parsed} - std::chrono::days{1}};
  if (!before.ok()) return std::unexpected(ErrorAnswer::internal("no day precedes local today"));
  return local_day::day_text(before);
}

Answer get_daily(const AppState& state, Request&, const DigestQuery& query) {
  DADID_ASSIGN_OR_RETURN(const auto summary, summary_of(state, query));
  return summary_answer(summary, std::nullopt);
}

Answer get_shareable(const AppState& state, Request&, const DigestQuery& query) {
  auto visibility = ScoreVisibility::Private;
  DADID_ASSIGN_OR_RETURN(const auto stored,
                         or_json_internal(store::app_settings::read(state.ledger, store::app_settings::kScoreVisibility),
                                          "read score visibility: "));
  if (stored) visibility = score_visibility::parse_str(*stored);
  // Nothing about a private score is answered, not even a date check.
  if (visibility == ScoreVisibility::Private) return Response::empty(204);
  DADID_ASSIGN_OR_RETURN(auto summary, summary_of(state, query));
  summary.score.reset();
  summary.prior_score.reset();
  summary.level.reset();
  summary.suggestion.reset();
  return summary_answer(summary, score_visibility::text(ScoreVisibility::Direction));
}

}  // namespace dadid::daemon::http::digest
