#include "slm/server/admission.hpp"

#include <algorithm>

namespace qx_slm::server {

void PermitPool::publish_locked() const {
  metrics::INFERENCE_QUEUED.store(line_.size(), std::memory_order_relaxed);
  metrics::INFERENCE_IN_FLIGHT.store(max_ - available_, std::memory_order_relaxed);
}

PermitPool::Outcome PermitPool::acquire(const std::function<bool()>& gone, std::chrono::milliseconds poll) {
  std::unique_lock lock(mu_);
  if (closed_) return Outcome::Closed;
  const std::uint64_t ticket = next_ticket_++;
  line_.push_back(ticket);
  publish_locked();
  const auto leave = [&] {
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    publish_locked();
    // The next in line may now be first with a permit free.
    cv_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave();
      return Outcome::Closed;
    }
    if (line_.front() == ticket && available_ > 0) {
      line_.pop_front();
      --available_;
      publish_locked();
      cv_.notify_all();
      return Outcome::Granted;
    }
    if (gone && gone()) {
      leave();
      return Outcome::Abandoned;
    }
    cv_.wait_for(lock, poll);
  }
}

void PermitPool::release() {
  std::lock_guard lock(mu_);
  ++available_;
  publish_locked();
  cv_.notify_all();
}

void PermitPool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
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
