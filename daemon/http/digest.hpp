#pragma once

// The query of GET /digest/daily and GET /digest/daily/shareable
// (daemon/digest/daily.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "daemon/digest/daily.hpp"

namespace dadid::daemon::http::digest_route {

// An optional `date`, at most once.
std::expected<digest::DigestQuery, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::digest_route
