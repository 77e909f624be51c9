#include "daemon/http/helm_routes.hpp"

#include <fmt/format.h>

#include "daemon/http/kept_answers.hpp"
#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::helm_routes {

namespace {

helm::Deps deps_of(const AppState& state) { return {state.ledger, state.clock}; }

// The answer follows from the ledger, the zone, the local day and the
// count.
std::string helm_days_key_of(const helm::DaysWindow& window) {
  return fmt::format("helm days|{}|{}|{}", fmt::ptr(window.zone), window.today, window.n);
}

// The report follows from the ledger and the zone alone.
std::string helm_calibration_key_of(const void* zone) { return fmt::format("helm calibration|{}", fmt::ptr(zone)); }

}  // namespace

std::expected<helm::DaysQuery, std::string> read_days_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "days"));
  if (!raw) return helm::DaysQuery{};
  DADID_ASSIGN_OR_RETURN(const auto days, query_form::parse_u32(*raw));
  return helm::DaysQuery{days};
}

Answer get_days(const AppState& state, Request&, const helm::DaysQuery& query) {
  const auto deps = deps_of(state);
  const auto window = helm::days_window(deps, query);
  if (!window) return error_response(ErrorForm::kJsonText, window.error());
  return kept_answer(state, helm_days_key_of(*window),
                     [&] { return written(ErrorForm::kJsonText, helm::days(deps, *window)); });
}

Answer get_calibration(const AppState& state, Request& req) {
  const auto deps = deps_of(state);
  const auto read = [&] { return written(ErrorForm::kJsonText, helm::calibration(deps, req)); };
  const auto zone = local_day::zone();
  if (!zone) return read();
  return kept_answer(state, helm_calibration_key_of(*zone), read);
}

std::optional<std::string> days_key(const AppState& state, const Request&, const helm::DaysQuery& query) {
  const auto window = helm::days_window(deps_of(state), query);
  if (!window) return std::nullopt;
  return helm_days_key_of(*window);
}

std::optional<std::string> calibration_key(const AppState&, const Request&) {
  const auto zone = local_day::zone();
  if (!zone) return std::nullopt;
  return helm_calibration_key_of(*zone);
}

}  // namespace dadid::daemon::http::helm_routes
