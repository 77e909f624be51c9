#pragma once

// The desktop app's cards: one per worktree project (the ten newest) and one
// per recent guidance card (the ten newest), every answer checked against
// the envelope caps before it is given. A card with a ref that breaks the
// ref grammar is left out with a warning. Reads only; one instant from the
// clock stamps every card.
//
// Failures are DaemonErrors of ours (Database) whose payload is the whole
// message: a read's failure in its own full text, or "surface envelope
// failed egress validation: {message}".

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/dogfood/next_action_cache.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/surface/envelope.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::surface {

inline constexpr std::size_t kDogfoodEnvelopes = 10;
inline constexpr std::int64_t kGuidanceEnvelopes = 10;

struct EnvelopeDeps {
  store::LedgerPool ledger;
  // The next-action answer over the newest sessions, kept between writes.
  std::shared_ptr<dogfood::NextActionCache> next_actions;
  time::Clock clock;
};

Result<SurfaceEnvelopeResponse> envelopes(const EnvelopeDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::surface
