#pragma once

// A value derived from the ledger, kept while the ledger's data version
// stays where it was when the value was read. Routes that the desktop app
// and agents poll read the ledger once between two writes; callers that ask
// for the same key while it is being read wait for that read instead of
// starting their own, so a crowd costs a read, not one each.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/base/error.hpp"
#include "daemon/store/ledger_version.hpp"

namespace dadid::daemon::store {

template <class T, class E = DaemonError>
class KeptRead {
 public:
  using Answer = std::expected<T, E>;

  // What a value holds in bytes, or none for a value not to keep (an
  // answer that tells of a failure).
  using Weigh = std::function<std::optional<std::size_t>(const T&)>;

  // At most `keys` values are kept; a further key forgets the oldest. Many
  // kept reads of one ledger may share its version.
  explicit KeptRead(LedgerVersion version, std::size_t keys = 8) : version_(std::move(version)), keys_(keys) {}
  // As above, and the values kept weigh `max_bytes` at most together: the
  // oldest are forgotten to make room, and a value heavier than that alone
  // is handed out but not kept.
  KeptRead(LedgerVersion version, std::size_t keys, Weigh weigh, std::size_t max_bytes)
      : version_(std::move(version)), keys_(keys), weigh_(std::move(weigh)), max_bytes_(max_bytes) {}

  // `read()` (-> Answer) as the ledger stands now for `key`, or the value
  // kept for `key` if nothing was committed since it was read. The version
  // is read after the call begins, so whatever the caller committed before
  // asking is in the value. A failure is handed to the callers waiting on
  // that read and never kept. Where the version cannot be read, `read` runs.
  template <class Read>
  Answer get(const std::string& key, Read&& read) {
    std::unique_lock lk(mu_);
    for (;;) {
      lk.unlock();
      const auto version = version_.current();
      lk.lock();
      if (!version) {
        ++reads_;
        lk.unlock();
        return read();
      }
      if (version_seen_ != *version) {
        kept_.clear();
        bytes_ = 0;
        version_seen_ = *version;
      }
      if (const auto found = kept_.find(key); found != kept_.end()) return found->second.value;
      const auto flying = flights_.find(key);
      if (flying == flights_.end()) return fly(lk, key, *version, std::forward<Read>(read));
      // A read of this key is under way: one that began at this same version
      // answers this caller too; otherwise, once it ends, look again.
      const auto flight = flying->second;
      cv_.wait(lk, [&] { return flight->done; });
      if (flight->answer && flight->version == *version) return *flight->answer;
    }
  }

  // The value kept for `key` if nothing was committed since it was read,
  // or else, when a read of `key` begun at the ledger's version as it is now
  // is under way, that read's answer once it ends. Never starts a read, so
  // a caller that finds none here goes on to `get`: one that would only wait
  // on another's read need not first take what a read takes (a history
  // read's permit) to wait. At most `max_waiting` callers wait here at once
  // (each holds its thread); a further one is given nothing.
  std::optional<Answer> kept_or_joined(const std::string& key, std::size_t max_waiting) {
    const auto version = version_.current();
    if (!version) return std::nullopt;
    std::unique_lock lk(mu_);
    if (version_seen_ != *version) return std::nullopt;
    if (const auto found = kept_.find(key); found != kept_.end()) return Answer(found->second.value);
    const auto flying = flights_.find(key);
    if (flying == flights_.end() || flying->second->version != *version || joined_ >= max_waiting) {
      return std::nullopt;
    }
    const auto flight = flying->second;
    ++joined_;
    cv_.wait(lk, [&] { return flight->done; });
    --joined_;
    // None when the read threw: the caller reads for itself.
    return flight->answer;
  }

  // Reads of the ledger made through this object (for tests).
  std::uint64_t reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // What the kept values weigh together, by `weigh` (for tests).
  std::size_t kept_bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  struct Flight {
    std::int64_t version = 0;
    bool done = false;
    std::optional<Answer> answer;  // none when the read threw
  };
  struct Kept {
    T value;
    std::uint64_t order = 0;
    std::size_t bytes = 0;
  };

  template <class Read>
  Answer fly(std::unique_lock<std::mutex>& lk, const std::string& key, std::int64_t version, Read&& read) {
    auto flight = std::make_shared<Flight>();
    flight->version = version;
    flights_.emplace(key, flight);
    ++reads_;
    lk.unlock();
    std::optional<Answer> answer;
    try {
      answer.emplace(read());
    } catch (...) {
      // Those waiting on this read look again rather than wait for ever.
      lk.lock();
      land(key, *flight);
      throw;
    }
    lk.lock();
    if (*answer && version_seen_ == version) keep(key, **answer);
    flight->answer = *answer;
    land(key, *flight);
    return std::move(*answer);
  }

  void land(const std::string& key, Flight& flight) {
    flight.done = true;
    flights_.erase(key);
    cv_.notify_all();
  }

  void keep(const std::string& key, const T& value) {
    std::size_t bytes = 0;
    if (weigh_) {
      const auto weighed = weigh_(value);
      if (!weighed || *weighed > max_bytes_) return;
      bytes = *weighed;
    }
    if (const auto same = kept_.find(key); same != kept_.end()) {
      bytes_ -= same->second.bytes;
      kept_.erase(same);
    }
    while (!kept_.empty() && (kept_.size() >= keys_ || (weigh_ && bytes_ + bytes > max_bytes_))) {
      auto oldest = kept_.begin();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second.order < oldest->second.order) oldest = it;
      }
      bytes_ -= oldest->second.bytes;
      kept_.erase(oldest);
    }
    kept_.emplace(key, Kept{value, ++order_, bytes});
    bytes_ += bytes;
  }

  LedgerVersion version_;
  std::size_t keys_;
  Weigh weigh_;
  std::size_t max_bytes_ = 0;
  std::size_t bytes_ = 0;  // of the values in `kept_`
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int64_t> version_seen_;
  std::map<std::string, Kept> kept_;  // all read at `version_seen_`
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::uint64_t order_ = 0;
  std::uint64_t reads_ = 0;
  std::size_t joined_ = 0;  // callers waiting in kept_or_joined
};

}  // namespace dadid::daemon::store
