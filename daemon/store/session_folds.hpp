#pragma once

// What a reader folded from each session's events, kept with the session's
// mark (SessionEventsMark, session_store.hpp): while a session's mark reads
// the same, its fold still holds, whatever else the ledger was written, so
// a reader that folds whole sessions reads again only the sessions that
// changed. The mark must be read before the events the fold is made from.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "daemon/store/session_store.hpp"

namespace dadid::daemon::store {

template <class T>
class SessionFolds {
 public:
  // At most `sessions` folds are kept; a further one forgets the one used
  // longest ago.
  explicit SessionFolds(std::size_t sessions) : sessions_(sessions) {}

  // The fold kept for `id` at `mark`, if any.
  std::optional<T> find(const std::string& id, const SessionEventsMark& mark) {
    std::lock_guard lock(mu_);
    const auto found = kept_.find(id);
    if (found == kept_.end() || found->second.mark != mark) return std::nullopt;
    found->second.used = ++clock_;
    return found->second.value;
  }

  // The fold kept for `id` at whatever mark it was kept, with that mark: a
  // reader whose fold can take in appended events carries it forward.
  std::optional<std::pair<SessionEventsMark, T>> latest(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto found = kept_.find(id);
    if (found == kept_.end()) return std::nullopt;
    found->second.used = ++clock_;
    return std::pair{found->second.mark, found->second.value};
  }

  void keep(const std::string& id, const SessionEventsMark& mark, T value) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= sessions_ && !kept_.contains(id)) {
      auto oldest = kept_.begin();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      kept_.erase(oldest);
    }
    kept_.insert_or_assign(id, Kept{mark, std::move(value), ++clock_});
  }

 private:
  struct Kept {
    SessionEventsMark mark;
    T value;
    std::uint64_t used = 0;
  };
  std::size_t sessions_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t clock_ = 0;
};

}  // namespace dadid::daemon::store
