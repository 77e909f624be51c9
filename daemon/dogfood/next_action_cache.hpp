#pragma once

// The next-action answer over the newest sessions, kept between writes to
// the ledger: the desktop app and agents poll it (and the surface cards
// built on it), and a crowd asking at once shares one read. After a write
// only the sessions whose events changed are read again.

#include <cstdint>

#include "daemon/base/error.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::dogfood {

class NextActionCache {
 public:
  NextActionCache(store::LedgerPool pool, store::LedgerVersion version);

  // `service::next_action_response` over the newest sessions, as the ledger
  // stands now.
  Result<service::DogfoodNextActionResponse> recent();

  // Reads of the ledger this cache has made (for tests).
  std::uint64_t reads() const { return kept_.reads(); }

 private:
  store::LedgerPool pool_;
  store::KeptRead<service::DogfoodNextActionResponse> kept_;
  // Each session's tally, so that a write elsewhere in the ledger costs a
  // read of the sessions it touched, not of all of them.
  service::SessionTallies sessions_;
};

}  // namespace dadid::daemon::dogfood
