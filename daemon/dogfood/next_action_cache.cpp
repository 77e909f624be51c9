#include "daemon/dogfood/next_action_cache.hpp"

#include <utility>

#include "daemon/store/session_store.hpp"

namespace dadid::daemon::dogfood {

struct NextActionCache::Flight {
  std::int64_t version = 0;
  std::optional<Result<service::DogfoodNextActionResponse>> answer;  // set when the read ends
};

NextActionCache::NextActionCache(store::LedgerPool pool) : pool_(pool), version_(std::move(pool)) {}

std::uint64_t NextActionCache::reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

Result<service::DogfoodNextActionResponse> NextActionCache::recent() {
  const store::AgentSessionStore sessions(pool_);
  std::unique_lock lk(mu_);
  for (;;) {
    // The version is read after the caller arrived, so whatever the caller
    // committed before asking is in any answer given for it.
    lk.unlock();
    const auto version = version_.current();
    lk.lock();
    if (!version) {
      ++reads_;
      lk.unlock();
      return service::next_action_response(sessions, std::nullopt);
    }
    if (kept_ && kept_version_ == *version) return *kept_;
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      flight_->version = *version;
      break;
    }
    // A read that began at this same version answers this caller too.
    const auto flight = flight_;
    cv_.wait(lk, [&] { return flight->answer.has_value(); });
    if (flight->version == *version) return *flight->answer;
    // The ledger has moved on since that read began: look again, joining or
    // starting one read for the version now (one at a time, so a crowd that
    // arrives during a busy spell costs a read or two, not one each).
  }
  const auto mine = flight_;
  ++reads_;
  lk.unlock();
  std::optional<Result<service::DogfoodNextActionResponse>> answer;
  try {
    answer = service::next_action_response(sessions, std::nullopt);
  } catch (...) {
    // Those waiting on this read must not wait for ever.
    lk.lock();
    mine->answer = fail(DaemonError::database("next action: the read ended with an exception"));
    flight_.reset();
    cv_.notify_all();
    throw;
  }
  lk.lock();
  if (*answer) {
    kept_ = **answer;
    kept_version_ = mine->version;
  }
  mine->answer = *answer;
  flight_.reset();
  cv_.notify_all();
  return std::move(*answer);
}

Result<service::DogfoodNextActionResponse> recent_next_actions(NextActionCache* cache, const store::LedgerPool& pool) {
  if (cache != nullptr) return cache->recent();
  return service::next_action_response(store::AgentSessionStore(pool), std::nullopt);
}

}  // namespace dadid::daemon::dogfood
