#pragma once

// The one thread that runs an engine slot's work. Its first-in first-out
// queue is the slot's lock: jobs run one at a time in arrival order, off the
// network and handler threads, and waiting requests do not grow a pool. An
// exception escaping a job poisons the slot: every later job fails with
// "internal server error".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "slm/server/error.hpp"

namespace qx_slm::server {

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
  bool poisoned() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool poisoned_ = false;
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

// How often a handler waiting for its job looks at its client's connection.
inline constexpr std::chrono::milliseconds kClientPoll{20};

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

}  // namespace qx_slm::server
