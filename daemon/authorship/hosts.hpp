#pragma once

// Captured task prompts per coding agent and authorship class, with the
// time of each agent's latest prompt.

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"

namespace dadid::daemon::authorship {

// {"hosts": [{the class counts..., "host", "lastPromptAt" or null}]}. A
// failed read is a Database error whatever its cause, "prompt host
// provenance: {full text}" its payload.
Result<WrittenJson> hosts(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::authorship
