#pragma once

// DELETE /memories/:memory_id: the memory leaves the back end and every
// workspace share record, with an intent and a completion row on the audit
// chain. Every failure answers 500 "internal: {error}".

#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;

Answer delete_memory(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::handlers
