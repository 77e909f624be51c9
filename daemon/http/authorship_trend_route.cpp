/*
 * Turns the query text into a trend query: without a window it is a default TrendQuery, and a
 * value parse_u32 refuses is returned as an error.
 */
#include "daemon/http/authorship_trend_route.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::authorship_trend_route {

std::expected<authorship::TrendQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "window"));
  if (!raw) return authorship::TrendQuery{};
  DADID_ASSIGN_OR_RETURN(const auto window, query_form::parse_u32(*raw));
  return authorship::TrendQuery{window};
}

}  // namespace dadid::daemon::http::authorship_trend_route
