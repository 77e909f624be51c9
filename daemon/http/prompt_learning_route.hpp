#pragma once

// What prompt learning has learned from the developer's corrections, and
// dismissing or restoring one learned inference. Errors are bare text
// (`bare_error`).

#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::prompt_learning_route {

using net::server::Request;

struct DismissBody {
  std::string inference_id;
  std::optional<bool> dismissed;  // absent means dismiss
};
DADID_JSON_RECORD(DismissBody);

Answer learned_register(const AppState& state, Request& req);
Answer dismiss_inference(const AppState& state, Request& req, DismissBody& body);

}  // namespace dadid::daemon::http::prompt_learning_route
