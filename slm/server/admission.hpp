#pragma once

// Admission of inference requests: a first-come first-served pool of permits
// shared by the chat and embeddings routes. A waiter can give up (its client
// went away) and leaves the line without ever holding a permit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "slm/server/error.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server {

class PermitPool {
 public:
  explicit PermitPool(std::uint64_t permits) : max_(permits), available_(permits) {}

  // Waits in arrival order until a permit is granted, the pool is closed, or
  // `gone` (checked every `poll` while waiting) says the client left. The
  // queued and in-flight gauges follow the real counts: requests waiting,
  // permits held.
  enum class Outcome { Granted, Closed, Abandoned };
  Outcome acquire(const std::function<bool()>& gone, std::chrono::milliseconds poll);
  // A permit only when one is free and nobody waits in line; never waits.
  bool try_acquire();
  void release();
  // Wakes every waiter with Closed; permits held stay valid.
  void close();

  std::uint64_t available() const;
  std::uint64_t waiting() const;

 private:
  // Each waiter sleeps on its own condition: a release wakes only the one
  // that can take the permit. The line shares each, so a waker may notify
  // after letting go of the lock (a waiter woken under it would only wait
  // for the lock again) while the waiter may already have left.
  struct Waiter {
    std::condition_variable cv;
  };
  void publish_locked() const;
  // The first in line when a permit is free for it: to notify once the lock
  // is let go.
  std::shared_ptr<Waiter> first_to_wake_locked() const;

  mutable std::mutex mu_;
  const std::uint64_t max_;
  std::uint64_t available_;
  std::deque<std::shared_ptr<Waiter>> line_;  // oldest first
  bool closed_ = false;
};

// One admitted inference: the permit and the inference latency timer.
// Dropping it gives the permit back, then records the latency.
class InferencePermit {
 public:
  // Takes over a permit already granted by `pool`.
  explicit InferencePermit(std::shared_ptr<PermitPool> pool);
  ~InferencePermit();
  InferencePermit(InferencePermit&& other) noexcept = default;
  InferencePermit& operator=(InferencePermit&&) = delete;
  InferencePermit(const InferencePermit&) = delete;
  InferencePermit& operator=(const InferencePermit&) = delete;

  // Gives the permit back now (idempotent).
  void release();

 private:
  std::shared_ptr<PermitPool> pool_;
  std::unique_ptr<metrics::LatencyTimer> timer_;
};

// The answer to an admitted request that failed: the failure is counted,
// then the permit goes back.
dadid::net::server::Response admitted_error(InferencePermit& permit, const ApiError& e);

}  // namespace qx_slm::server
