#pragma once

// A value shared between request handlers and a background run, behind its
// own mutex.

#include <mutex>
#include <utility>

namespace dadid::daemon {

// The lock is held only for short updates and copies.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;

  T snapshot() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

// Claims the one run slot of a progress record: false, changing nothing,
// while a run is going; otherwise the record starts afresh as `running`.
template <class Status>
bool claim_run_slot(Guarded<Status>& slot, Status running) {
  std::lock_guard lock(slot.mutex);
  if (slot.value.state == running.state) return false;
  slot.value = std::move(running);
  return true;
}

}  // namespace dadid::daemon
