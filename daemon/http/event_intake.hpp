#pragma once

// POST /events: one repository or workspace event from outside the daemon,
// through the same ingest pipeline as the sensors' events.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/event.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

struct EventIngestParams {
  bool no_sync = false;
};

// The query record: "noSync" is "true" or "false" (once); other keys are
// ignored. The error is the decoder's description.
std::expected<EventIngestParams, std::string> read_event_ingest_params(std::string_view query);

Answer ingest_event(const AppState& state, Request& req, const EventIngestParams& params, protocol::DadidEvent& event);

}  // namespace dadid::daemon::http::handlers
