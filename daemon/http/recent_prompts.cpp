/*
 * Builds the recent prompts query from the query string: a missing limit gives the default Query,
 * while an empty or non-numeric one is an error.
 */
#include "daemon/http/recent_prompts.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::recent_prompts_route {

std::expected<recent_prompts::Query, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "limit"));
  if (!raw) return recent_prompts::Query{};
  DADID_ASSIGN_OR_RETURN(const auto limit, query_form::parse_u32(*raw));
  return recent_prompts::Query{limit};
}

}  // namespace dadid::daemon::http::recent_prompts_route
