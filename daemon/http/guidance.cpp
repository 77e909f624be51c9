/*
 * Fills the recent-list query with two lookups over the same text, `limit` first, so if both fail
 * the error is the one for `limit`.
 */
#include "daemon/http/guidance.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::handlers {

std::expected<::dadid::daemon::guidance::RecentQuery, std::string> read_recent_params(std::string_view query) {
  ::dadid::daemon::guidance::RecentQuery params;
  DADID_ASSIGN_OR_RETURN(params.limit, query_form::find_value(query, "limit"));
  DADID_ASSIGN_OR_RETURN(params.mode, query_form::find_value(query, "mode"));
  return params;
}

}  // namespace dadid::daemon::http::handlers
