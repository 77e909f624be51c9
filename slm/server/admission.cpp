/*
 * Hands out a fixed number of inference permits in arrival order and ties each admitted request to
 * latency and error metrics. Counts, line and closed flag change under one mutex, and the gauges
 * are republished whenever the counts or the line change. A returned permit notifies the front
 * waiter, which takes it inside acquire and passes the signal on if more are free.
 */
#include "slm/server/admission.hpp"

#include <algorithm>

namespace qx_slm::server {

void PermitPool::publish_locked() const {
  metrics::INFERENCE_QUEUED.store(line_.size(), std::memory_order_relaxed);
  metrics::INFERENCE_IN_FLIGHT.store(max_ - available_, std::memory_order_relaxed);
}

std::shared_ptr<PermitPool::Waiter> PermitPool::first_to_wake_locked() const {
  if (!line_.empty() && available_ > 0) return line_.front();
  return nullptr;
}

namespace {

template <class W>
void wake(const std::shared_ptr<W>& w) {
  if (w) w->cv.notify_one();
}

}  // namespace

PermitPool::Outcome PermitPool::acquire(const std::function<bool()>& gone, std::chrono::milliseconds poll) {
  std::unique_lock lock(mu_);
  if (closed_) return Outcome::Closed;
  // A free permit with others in line belongs to the front waiter, so a newcomer queues instead of
  // overtaking.
  if (line_.empty() && available_ > 0) {
    --available_;
    publish_locked();
    return Outcome::Granted;
  }
  auto me = std::make_shared<Waiter>();
  line_.push_back(me);
  publish_locked();
  // Leaves the line; a wake-up meant for this waiter goes to the next in line.
  const auto leave = [&] {
    // The entry is still there: only the grant path below removes it otherwise, and that path
    // returns.
    line_.erase(std::find(line_.begin(), line_.end(), me));
    publish_locked();
    auto next = first_to_wake_locked();
    lock.unlock();
    wake(next);
  };
  for (;;) {
    if (closed_) {
      leave();
      return Outcome::Closed;
    }
    if (line_.front() == me && available_ > 0) {
      line_.pop_front();
      --available_;
      publish_locked();
      // Several permits may have come back at once.
      auto next = first_to_wake_locked();
      lock.unlock();
      wake(next);
      return Outcome::Granted;
    }
    // Called with the pool locked, so it must not call back into the pool. A permit ready for this
    // waiter is granted before this check.
    if (gone && gone()) {
      leave();
      return Outcome::Abandoned;
    }
    me->cv.wait_for(lock, poll);
  }
}

bool PermitPool::try_acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || !line_.empty() || available_ == 0) return false;
  --available_;
  publish_locked();
  return true;
}

void PermitPool::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    ++available_;
    publish_locked();
    next = first_to_wake_locked();
  }
  wake(next);
}

void PermitPool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& w : line_) w->cv.notify_one();
}

std::uint64_t PermitPool::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::uint64_t PermitPool::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

InferencePermit::InferencePermit(std::shared_ptr<PermitPool> pool)
    : pool_(std::move(pool)), timer_(std::make_unique<metrics::LatencyTimer>(metrics::LatencyKind::Inference)) {
  metrics::INFERENCE_REQUESTS_TOTAL.fetch_add(1, std::memory_order_relaxed);
}

InferencePermit::~InferencePermit() { release(); }

void InferencePermit::release() {
  if (pool_) {
    pool_->release();
    pool_.reset();
  }
  timer_.reset();
}

dadid::net::server::Response admitted_error(InferencePermit& permit, const ApiError& e) {
  metrics::INFERENCE_ERRORS_TOTAL.fetch_add(1, std::memory_order_relaxed);
  permit.release();
  return error_response(e);
}

}  // namespace qx_slm::server
