/*
 * Implements a one-way stop signal on a shared, mutex-guarded cell. Sending true or losing the
 * last sender both end in finish, which wakes the waiters and then runs the callbacks on the
 * calling thread. Receivers and callback handles share ownership of the cell, so it outlives the
 * senders.
 */
#include "daemon/base/shutdown.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dadid::daemon {

namespace detail {

struct ShutdownCell {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  bool closed = false;
  // Ids start at 1 and are not reused, so 0 can mean that no callback is running.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run outside the lock, and the thread running it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;

  bool stop() const { return set || closed; }

  // Moves to the stopped state (true sent or sender gone) and runs the
  // pending callbacks once each, outside the lock.
  void finish(bool by_send) {
    std::unique_lock lock(mu);
    // Only the first stop drains the callbacks. When the sender goes after a send, closed is set
    // too, but nothing runs twice.
    const bool was_stopped = stop();
    if (by_send) set = true;
    else closed = true;
    cv.notify_all();
    if (was_stopped) return;
    while (!callbacks.empty()) {
      // Taken out of the map before the call, so each callback runs once and its captures stay
      // alive in the node meanwhile.
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      running_thread = std::this_thread::get_id();
      // The callback may query the signal, which takes this same mutex.
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_id = 0;
      running_done.notify_all();
    }
  }
};

}  // namespace detail

struct ShutdownSender::Handle {
  std::shared_ptr<detail::ShutdownCell> cell = std::make_shared<detail::ShutdownCell>();
  // Runs when the last sender copy goes, since the copies share one Handle.
  ~Handle() { cell->finish(false); }
};

ShutdownSender::ShutdownSender() : handle_(std::make_shared<Handle>()) {}

void ShutdownSender::send_shutdown() const { handle_->cell->finish(true); }

bool ShutdownSender::is_set() const {
  std::lock_guard lock(handle_->cell->mu);
  return handle_->cell->set;
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(handle_->cell); }

bool ShutdownReceiver::is_set() const {
  std::lock_guard lock(cell_->mu);
  return cell_->set;
}

bool ShutdownReceiver::sender_gone() const {
  std::lock_guard lock(cell_->mu);
  return cell_->closed;
}

bool ShutdownReceiver::should_stop() const {
  std::lock_guard lock(cell_->mu);
  return cell_->stop();
}

bool ShutdownReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(cell_->mu);
  return cell_->cv.wait_until(lock, deadline, [&] { return cell_->stop(); });
}

void ShutdownReceiver::wait() const {
  std::unique_lock lock(cell_->mu);
  cell_->cv.wait(lock, [&] { return cell_->stop(); });
}

ShutdownCallback ShutdownReceiver::on_shutdown(std::function<void()> fn) const {
  {
    // The check and the insertion share one lock with finish, so a callback is either in the map
    // before the drain or sees the stop here; none is lost between.
    std::lock_guard lock(cell_->mu);
    if (!cell_->stop()) {
      const std::uint64_t id = cell_->next_id++;
      cell_->callbacks.emplace(id, std::move(fn));
      return ShutdownCallback(cell_, id);
    }
  }
  // Called after the lock is released, and the empty handle returned has nothing to unregister.
  fn();
  return {};
}

ShutdownCallback::ShutdownCallback(ShutdownCallback&& other) noexcept
    : cell_(std::move(other.cell_)), id_(std::exchange(other.id_, 0)) {}

ShutdownCallback& ShutdownCallback::operator=(ShutdownCallback&& other) noexcept {
  if (this != &other) {
    // Drops the callback held until now, waiting for it if needed, before taking over the other.
    reset();
    cell_ = std::move(other.cell_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ShutdownCallback::~ShutdownCallback() { reset(); }

void ShutdownCallback::reset() {
  if (!cell_) return;
  std::unique_lock lock(cell_->mu);
  cell_->callbacks.erase(id_);
  // A call in progress on another thread finishes before the owner of the
  // callback (and what it captured) goes away.
  if (cell_->running_thread != std::this_thread::get_id()) {
    cell_->running_done.wait(lock, [&] { return cell_->running_id != id_; });
  }
  // Unlock before letting go of the cell: this may be the last reference, and the mutex lives
  // inside it.
  lock.unlock();
  cell_.reset();
  id_ = 0;
}

}  // namespace dadid::daemon
