#pragma once

// POST /events (daemon/pipeline/event_intake.hpp): the query's decoder.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/pipeline/event_intake.hpp"

namespace dadid::daemon::http::event_intake_route {

// "noSync" is "true" or "false" (once); other keys are ignored. The error
// is the decoder's description.
std::expected<pipeline::EventIntakeParams, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::event_intake_route
