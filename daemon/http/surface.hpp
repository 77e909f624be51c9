#pragma once

// GET /surface/envelopes: the desktop app's cards, one per worktree project
// (the ten newest) and one per recent guidance card (the ten newest), every
// answer checked against the envelope caps before it is sent. A card with a
// ref that breaks the ref grammar is left out with a warning. Reads only;
// failures are plain text.

#include <cstddef>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::surface {

using net::server::Request;

inline constexpr std::size_t kDogfoodEnvelopes = 10;
inline constexpr std::int64_t kGuidanceEnvelopes = 10;

// 503 without the session store, then without the guidance store; a ledger
// failure is 500 with the error's display text; an answer that fails the
// egress check is 500 "surface envelope failed egress validation: {message}".
Answer surface_envelopes(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::surface
