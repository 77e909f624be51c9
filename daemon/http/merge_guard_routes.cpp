/*
 * Picks the limit out of the activity query as unparsed text, and hands an error from find_value
 * back unchanged.
 */
#include "daemon/http/merge_guard_routes.hpp"

#include <utility>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::merge_guard_route {

std::expected<merge_guard::ActivityParams, std::string> read_activity_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto limit, query_form::find_value(query, "limit"));
  return merge_guard::ActivityParams{std::move(limit)};
}

}  // namespace dadid::daemon::http::merge_guard_route
