#pragma once

// GET and PUT /settings/score-visibility: whether the direction of the helm
// score may be shared. The number itself never is.

#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::score_visibility_route {

using net::server::Request;

struct VisibilityBody {
  std::string visibility;
  friend bool operator==(const VisibilityBody&, const VisibilityBody&) = default;
};
DADID_JSON_RECORD(VisibilityBody);

// 500 with the JSON text {"error": message}.
inline ErrorAnswer internal(std::string_view message) { return ErrorAnswer::internal(message); }

Answer get_visibility(const AppState& state, Request& req);
Answer put_visibility(const AppState& state, Request& req, VisibilityBody& body);

}  // namespace dadid::daemon::http::score_visibility_route
