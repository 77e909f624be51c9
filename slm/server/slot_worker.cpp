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

bool SlotWorker::poisoned() const {
  std::lock_guard lock(mu_);
  return poisoned_;
}

void SlotWorker::loop() {
  for (;;) {
    Job job;
    bool poisoned = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      poisoned = poisoned_;
    }
    if (poisoned) {
      job.fail(ApiError::internal("poisoned lock: another task failed inside"));
      continue;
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
}

}  // namespace qx_slm::server
