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

bool SlotWorker::try_run_here(Job& job) {
  bool poisoned = false;
  {
    std::lock_guard lock(mu_);
    if (running_ || !queue_.empty() || stopping_) return false;
    running_ = true;
    poisoned = poisoned_;
  }
  run_one(job, poisoned);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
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
  for (;;) {
    Job job;
    bool poisoned = false;
    {
      std::unique_lock lock(mu_);
      // A job running on a caller's thread holds the slot: the queue waits.
      cv_.wait(lock, [&] { return !running_ && (stopping_ || !queue_.empty()); });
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
