/*
 * Decodes the digest routes' query into a DigestQuery; an error from `query_form::find_value` is
 * handed back as the result.
 */
#include "daemon/http/digest.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::digest_route {

std::expected<digest::DigestQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto date, query_form::find_value(query, "date"));
  return digest::DigestQuery{std::move(date)};
}

}  // namespace dadid::daemon::http::digest_route
