#pragma once

// GET /stream: the live feed of the event bus as server-sent events. One
// receiver per client, opened before the answer starts; one `data:` frame per
// event, a lag notice when the client fell more than the bus's capacity
// behind, a keep-alive comment after an idle spell. The body ends when the
// bus closes, the client goes, or the server stops on the shutdown signal.

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::stream {

using net::server::Request;
using net::server::Response;

// "data: {json}\n\n"
std::string data_frame(std::string_view json);
// ": dadid-keepalive\n\n"
inline constexpr std::string_view kKeepAliveFrame = ": dadid-keepalive\n\n";

// The route handler. HEAD gets the head only and never subscribes.
Answer stream_events(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::stream
