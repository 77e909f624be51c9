#pragma once

// Review of the memory drafts that capture proposes (the list of those
// waiting is draft_review::list_unreviewed): accepting one (stored as a
// memory atom when a memory back end is configured) and rejecting one. Reviews are recorded as made by
// "local". A refused review answers 409 with the store's error text; a
// failure after the accept committed answers 500 and leaves the draft
// accepted.

#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;

Answer accept_draft(const AppState& state, Request& req);
Answer reject_draft(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::handlers
