#include "slm/server/slot_worker.hpp"

#include <exception>

namespace qx_slm::server {

SlotWorker::SlotWorker() : thread_([this] { loop(); }) {}

SlotWorker::~SlotWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SlotWorker::post(Job job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool SlotWorker::try_run_here(Job& job) { return run_here(job, nullptr); }

bool SlotWorker::try_run_here(Job& job, const std::function<void()>& watch) { return run_here(job, &watch); }

bool SlotWorker::run_here(Job& job, const std::function<void()>* watch) {
  bool poisoned = false;
  bool wake_watcher = false;
  {
    std::lock_guard lock(mu_);
    if (running_ || !queue_.empty() || stopping_) return false;
    running_ = true;
    poisoned = poisoned_;
    if (watch != nullptr) {
      watch_ = watch;
      ++watched_runs_;
      wake_watcher = worker_asleep_;
    }
  }
  // Under steady load the worker still polls from the last run: no wake.
  if (wake_watcher) cv_.notify_one();
  run_one(job, poisoned);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // Cleared under the lock the worker calls it under: never called after.
    watch_ = nullptr;
    wake = !queue_.empty() || stopping_;
  }
  // Jobs queued meanwhile waited for this one; the worker takes them now.
  if (wake) cv_.notify_one();
  return true;
}

bool SlotWorker::poisoned() const {
  std::lock_guard lock(mu_);
  return poisoned_;
}

void SlotWorker::run_one(Job& job, bool poisoned) {
  if (poisoned) {
    job.fail(ApiError::internal("poisoned lock: another task failed inside"));
    return;
  }
  try {
    job.run();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      poisoned_ = true;
    }
    job.fail(internal_error(Error(e.what())));
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      poisoned_ = true;
    }
    job.fail(internal_error(Error("unknown exception")));
  }
}

void SlotWorker::loop() {
  std::uint64_t seen_runs = 0;
  for (;;) {
    Job job;
    bool poisoned = false;
    {
      std::unique_lock lock(mu_);
      // A job running on a caller's thread holds the slot: the queue waits.
      // Meanwhile this thread calls that job's watch; it polls on for one
      // more period after a watched run, so back-to-back runs need no wake.
      for (;;) {
        if (!running_ && (stopping_ || !queue_.empty())) break;
        if (watch_ != nullptr || seen_runs != watched_runs_) {
          seen_runs = watched_runs_;
          cv_.wait_for(lock, kClientPoll);
          if (watch_ != nullptr) (*watch_)();
        } else {
          worker_asleep_ = true;
          cv_.wait(lock);
          worker_asleep_ = false;
        }
      }
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      poisoned = poisoned_;
      running_ = true;
    }
    run_one(job, poisoned);
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

}  // namespace qx_slm::server
