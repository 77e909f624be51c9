#pragma once

// The one thread that runs an engine slot's work. Its first-in first-out
// queue is the slot's lock: jobs run one at a time in arrival order, off the
// network and handler threads, and waiting requests do not grow a pool. An
// exception escaping a job poisons the slot: every later job fails with
// "internal server error".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "slm/server/error.hpp"

namespace qx_slm::server {

// How often a handler waiting for its job looks at its client's connection.
inline constexpr std::chrono::milliseconds kClientPoll{20};

class SlotWorker {
 public:
  struct Job {
    std::function<void()> run;
    // Called instead of `run` on a poisoned slot, or after `run` threw.
    std::function<void(ApiError)> fail;
  };

  SlotWorker();
  // Runs the jobs still queued, then joins.
  ~SlotWorker();
  SlotWorker(const SlotWorker&) = delete;
  SlotWorker& operator=(const SlotWorker&) = delete;

  void post(Job job);
  // Runs `job` on the calling thread when the slot is free and nothing waits
  // in its queue, as the worker would (a throw poisons the slot, a poisoned
  // slot calls `fail`), and returns true; otherwise leaves it and returns
  // false. One request at a time then costs no hand-off to the worker and
  // back, and the order stays first come first served.
  bool try_run_here(Job& job);
  // The same; while `job` runs here, the worker's idle thread calls `watch`
  // (under the slot's lock, so it must be quick) about every `kClientPoll`,
  // to stop work that only reads a flag, such as a batch inside an engine.
  bool try_run_here(Job& job, const std::function<void()>& watch);
  bool poisoned() const;

 private:
  void loop();
  bool run_here(Job& job, const std::function<void()>* watch);
  // Runs `job` (the lock not held), poisoning the slot when it throws.
  void run_one(Job& job, bool poisoned);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool poisoned_ = false;
  bool running_ = false;  // a job runs, here or on a caller's thread
  // The watch of the job running on a caller's thread, if it has one.
  const std::function<void()>* watch_ = nullptr;
  std::uint64_t watched_runs_ = 0;  // jobs with a watch run here so far
  bool worker_asleep_ = false;      // waits with no timeout: a watch must wake it
  std::thread thread_;
};

// Queues `f` on the worker; the future holds its result or the slot's
// failure.
template <class R>
std::future<std::expected<R, ApiError>> submit(SlotWorker& worker, std::function<std::expected<R, ApiError>()> f) {
  auto promise = std::make_shared<std::promise<std::expected<R, ApiError>>>();
  auto future = promise->get_future();
  worker.post(SlotWorker::Job{[promise, f = std::move(f)] { promise->set_value(f()); },
                              [promise](ApiError e) { promise->set_value(std::unexpected(std::move(e))); }});
  return future;
}

// Waits for a submitted job's result. When `gone` reports that the client
// left first, sets `cancel` (the job stops at its next check) and returns
// `ApiError::client_gone` at once.
template <class R>
std::expected<R, ApiError> await_job(std::future<std::expected<R, ApiError>>& future, const std::function<bool()>& gone,
                                     std::atomic<bool>& cancel) {
  if (gone) {
    while (future.wait_for(kClientPoll) != std::future_status::ready) {
      if (gone()) {
        cancel.store(true, std::memory_order_relaxed);
        return std::unexpected(ApiError::client_gone());
      }
    }
  }
  return future.get();
}

// The work of one request on a slot. It asks `stop` between pieces of work
// and ends early once it says true (the client left).
template <class R>
using SlotJob = std::function<std::expected<R, ApiError>(const std::function<bool()>& stop)>;

// Runs `job` on the slot and waits for its result: on this thread when the
// slot is free (then `gone` is polled from the job itself, at most every
// `kClientPoll`), else queued on the worker (see `await_job`). A client that
// left gets `ApiError::client_gone` either way.
template <class R>
std::expected<R, ApiError> run_on_slot(SlotWorker& worker, SlotJob<R> job, const std::function<bool()>& gone) {
  {
    bool left = false;
    auto next_look = std::chrono::steady_clock::now() + kClientPoll;
    const std::function<bool()> stop = [&] {
      if (left) return true;
      if (!gone) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now < next_look) return false;
      next_look = now + kClientPoll;
      left = gone();
      return left;
    };
    std::optional<std::expected<R, ApiError>> here;
    SlotWorker::Job inline_job{[&] { here = job(stop); }, [&](ApiError e) { here = std::unexpected(std::move(e)); }};
    if (worker.try_run_here(inline_job)) {
      if (left) return std::unexpected(ApiError::client_gone());
      return std::move(*here);
    }
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto future = submit<R>(worker, [job = std::move(job), cancel]() -> std::expected<R, ApiError> {
    return job([&cancel] { return cancel->load(std::memory_order_relaxed); });
  });
  return await_job(future, gone, *cancel);
}

// Work that stops when a flag turns true, read where it cannot call out
// (inside an engine's batch).
template <class R>
using FlaggedJob = std::function<std::expected<R, ApiError>(const std::atomic<bool>& cancel)>;

// Runs `job` on the slot and waits for its result, setting its flag once
// `gone` says the client left: on this thread when the slot is free (the
// worker's idle thread then polls `gone`, at most every `kClientPoll`), else
// queued on the worker (see `await_job`). A client that left gets
// `ApiError::client_gone` either way.
template <class R>
std::expected<R, ApiError> run_flagged_on_slot(SlotWorker& worker, FlaggedJob<R> job, const std::function<bool()>& gone) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::optional<std::expected<R, ApiError>> here;
    SlotWorker::Job inline_job{[&] { here = job(*cancel); }, [&](ApiError e) { here = std::unexpected(std::move(e)); }};
    const std::function<void()> watch = [&] {
      if (gone && gone()) cancel->store(true, std::memory_order_relaxed);
    };
    if (worker.try_run_here(inline_job, watch)) {
      if (cancel->load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
      return std::move(*here);
    }
  }
  auto future = submit<R>(worker, [job = std::move(job), cancel] { return job(*cancel); });
  return await_job(future, gone, *cancel);
}

}  // namespace qx_slm::server
