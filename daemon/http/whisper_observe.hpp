#pragma once

// POST /whisper/observe: the prior-solution whispers worth showing for the
// caller's current context, gated against the caller's learned threshold.
// Reads only.

#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// The body; its keys are written exactly so, `user_id` included.
struct ObserveWhisperRequest {
  std::string context;
  std::string query;
  std::optional<std::string> user_id;  // absent or null: "local"
  friend bool operator==(const ObserveWhisperRequest&, const ObserveWhisperRequest&) = default;
};
DADID_JSON_RECORD(ObserveWhisperRequest);

// 200 {"shown": [{"candidate", "decision"}]}, keys sorted.
Answer observe_whisper(const AppState& state, Request& req, ObserveWhisperRequest& body);

}  // namespace dadid::daemon::http::handlers
