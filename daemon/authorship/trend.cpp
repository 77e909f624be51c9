#include "daemon/authorship/trend.hpp"

#include <algorithm>
#include <string>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::authorship {

std::int64_t effective_window(const TrendQuery& query) {
  return std::clamp<std::int64_t>(query.window.value_or(kDefaultTrendWindow), 1, kMaxTrendWindow);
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

Result<WrittenJson> trend(const Deps& deps, const net::server::Request&, const TrendQuery& query) {
  const std::int64_t window = effective_window(query);
  const auto read = [&]() -> Result<WrittenJson> {
    const auto periods = store::AuthorshipStore(deps.ledger).trend(store::kTaskPromptKind, window);
    if (!periods) return fail(DaemonError::database("authorship trend: " + periods.error().display()));
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& p : *periods) {
      auto row = counts_object(p.counts);
      row["period"] = p.period;
      rows.push_back(std::move(row));
    }
    nlohmann::json body = nlohmann::json::object();
    body["periods"] = std::move(rows);
    body["window"] = window;
    return WrittenJson{json::write_value(body)};
  };
  return deps.kept->get("trend|" + std::to_string(window), read);
}

}  // namespace dadid::daemon::authorship
