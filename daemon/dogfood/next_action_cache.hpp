#pragma once

// The next-action answer over the newest sessions, kept while the ledger's
// data version stays where it was when the answer was read. The desktop app
// and agents poll this answer (and the surface cards built on it); between
// two writes they get the kept one, and callers that ask while it is being
// read wait for that read instead of starting their own.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/base/error.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::dogfood {

class NextActionCache {
 public:
  explicit NextActionCache(store::LedgerPool pool);

  // `service::next_action_response` over the newest sessions, as the ledger
  // stands now. Where the version cannot be read the answer is read afresh.
  Result<service::DogfoodNextActionResponse> recent();

  // Reads of the ledger this cache has made (for tests).
  std::uint64_t reads() const;

 private:
  struct Flight;

  store::LedgerPool pool_;
  store::LedgerVersion version_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int64_t> kept_version_;
  std::optional<service::DogfoodNextActionResponse> kept_;
  std::shared_ptr<Flight> flight_;  // the read in progress, if any
  std::uint64_t reads_ = 0;
};

// The cache's answer where there is a cache, else one read of `pool`.
Result<service::DogfoodNextActionResponse> recent_next_actions(NextActionCache* cache, const store::LedgerPool& pool);

}  // namespace dadid::daemon::dogfood
