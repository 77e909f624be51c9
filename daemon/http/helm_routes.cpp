#include "daemon/http/helm_routes.hpp"

#include <fmt/format.h>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::helm_routes {

std::expected<helm::DaysQuery, std::string> read_days_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "days"));
  if (!raw) return helm::DaysQuery{};
  DADID_ASSIGN_OR_RETURN(const auto days, query_form::parse_u32(*raw));
  return helm::DaysQuery{days};
}

// The days follow from the ledger, the zone, the local day and the count.
std::optional<std::string> days_key(const AppState& state, const Request&, const helm::DaysQuery& query) {
  const auto window = helm::days_window(helm::Deps{state.ledger, state.clock}, query);
  if (!window) return std::nullopt;
  return fmt::format("helm days|{}|{}|{}", fmt::ptr(window->zone), window->today, window->n);
}

// The report follows from the ledger and the zone alone.
std::optional<std::string> calibration_key(const AppState&, const Request&) {
  const auto zone = local_day::zone();
  if (!zone) return std::nullopt;
  return fmt::format("helm calibration|{}", fmt::ptr(*zone));
}

}  // namespace dadid::daemon::http::helm_routes
