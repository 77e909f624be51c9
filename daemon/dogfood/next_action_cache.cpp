/*
 * Keeps one answer under a single fixed key; when it must be made again, the session tallies are
 * handed in so that unchanged sessions are not reread.
 */
#include "daemon/dogfood/next_action_cache.hpp"

#include <optional>
#include <utility>

#include "daemon/store/session_store.hpp"

namespace dadid::daemon::dogfood {

NextActionCache::NextActionCache(store::LedgerPool pool, store::LedgerVersion version)
    : pool_(std::move(pool)), kept_(std::move(version), 1), sessions_(pool_, 2 * service::kRecentSessionCap) {}

Result<service::DogfoodNextActionResponse> NextActionCache::recent() {
  return kept_.get("recent", [&] {
    return service::next_action_response(store::AgentSessionStore(pool_), std::nullopt, &sessions_);
  });
}

}  // namespace dadid::daemon::dogfood
