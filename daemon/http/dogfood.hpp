#pragma once

// GET /dogfood/next-action (dogfood/next_action): the route judges the
// newest sessions, whatever its query says.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/dogfood/next_action.hpp"

namespace dadid::daemon::http::dogfood_route {

inline std::expected<::dadid::daemon::dogfood::NextActionScope, std::string> read_newest_scope(std::string_view) {
  return ::dadid::daemon::dogfood::NextActionScope{};
}

}  // namespace dadid::daemon::http::dogfood_route
