/*
 * Turns the raw query string into the correlation query by looking up its worktree key, handing a
 * lookup error back as plain text.
 */
#include "daemon/http/session_correlation.hpp"

#include <utility>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::session_correlation_route {

std::expected<session_correlation::Query, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto worktree, query_form::find_value(query, "worktree"));
  return session_correlation::Query{std::move(worktree)};
}

}  // namespace dadid::daemon::http::session_correlation_route
