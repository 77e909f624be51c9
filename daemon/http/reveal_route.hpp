#pragma once

// The reveal: the consent to read the developer's captured history (with the
// disclosure it was given under), the analysis behind that consent, and the
// withdrawal that deletes every stored turn score with it.

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::reveal_route {

using net::server::Request;

// {"sources":[...],"version":1}
nlohmann::json disclosure();

Answer get_consent(const AppState& state, Request& req);
Answer grant_consent(const AppState& state, Request& req);
Answer get_analysis(const AppState& state, Request& req);
Answer delete_analysis(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::reveal_route
