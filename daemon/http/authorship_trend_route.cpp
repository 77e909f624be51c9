#include "daemon/http/authorship_trend_route.hpp"

#include <algorithm>

#include "dadid_json/writer.hpp"
#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::authorship_trend_route {

std::expected<TrendQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "window"));
  if (!raw) return TrendQuery{};
  DADID_ASSIGN_OR_RETURN(const auto window, query_form::parse_u32(*raw));
  return TrendQuery{window};
}

std::int64_t effective_window(const TrendQuery& query) {
  return std::clamp<std::int64_t>(query.window.value_or(kDefaultWindow), 1, kMaxWindow);
}

nlohmann::json counts_object(const store::AuthorshipCounts& c) {
  nlohmann::json out = nlohmann::json::object();
  out["agent"] = c.agent;
  out["human"] = c.human;
  out["loop"] = c.loop;
  out["template"] = c.templated;
  out["total"] = c.human + c.loop + c.agent + c.templated + c.unknown;
  out["unknown"] = c.unknown;
  return out;
}

Answer authorship_trend(const AppState& state, Request&, const TrendQuery& query) {
  const std::int64_t window = effective_window(query);
  DADID_ASSIGN_OR_RETURN(const auto periods,
                         or_json_internal(store::AuthorshipStore(state.ledger).trend(store::kTaskPromptKind, window),
                                          "authorship trend: "));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& p : periods) {
    auto row = counts_object(p.counts);
    row["period"] = p.period;
    rows.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["periods"] = std::move(rows);
  body["window"] = window;
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::authorship_trend_route
