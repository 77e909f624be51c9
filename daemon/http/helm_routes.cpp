#include "daemon/http/helm_routes.hpp"

#include <fmt/format.h>

#include "daemon/http/kept_answers.hpp"
#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::helm_routes {

namespace {

helm::Deps deps_of(const AppState& state) { return {state.ledger, state.clock}; }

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
  // The answer follows from the ledger, the zone, the local day and the
  // count.
  const auto key = fmt::format("helm days|{}|{}|{}", fmt::ptr(window->zone), window->today, window->n);
  return kept_answer(state, key, [&] { return written(ErrorForm::kJsonText, helm::days(deps, *window)); });
}

Answer get_calibration(const AppState& state, Request& req) {
  const auto deps = deps_of(state);
  const auto read = [&] { return written(ErrorForm::kJsonText, helm::calibration(deps, req)); };
  // The report follows from the ledger and the zone alone.
  const auto zone = local_day::zone();
  if (!zone) return read();
  return kept_answer(state, fmt::format("helm calibration|{}", fmt::ptr(*zone)), read);
}

}  // namespace dadid::daemon::http::helm_routes
