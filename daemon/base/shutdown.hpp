#pragma once

// The daemon's one shutdown signal: a cell holding a boolean, false at start,
// that every background task watches. The sending side is a shared handle (the
// start-up and the application state hold copies); the only value it ever
// sends is true, and a second true changes nothing. When the last sending
// handle goes away the cell is closed, which every receiver treats like
// shutdown: a task must never wait on a signal that nobody can send any more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace dadid::daemon {

namespace detail {
struct ShutdownCell;
}

class ShutdownReceiver;

// A registered one-shot callback; it is unregistered when this handle goes
// away. Destroying the handle waits for a call in progress on another thread,
// so the callback never outlives it.
class ShutdownCallback {
 public:
  ShutdownCallback() = default;
  ShutdownCallback(ShutdownCallback&& other) noexcept;
  ShutdownCallback& operator=(ShutdownCallback&& other) noexcept;
  ShutdownCallback(const ShutdownCallback&) = delete;
  ShutdownCallback& operator=(const ShutdownCallback&) = delete;
  ~ShutdownCallback();

 private:
  friend class ShutdownReceiver;
  ShutdownCallback(std::shared_ptr<detail::ShutdownCell> cell, std::uint64_t id) : cell_(std::move(cell)), id_(id) {}
  void reset();

  std::shared_ptr<detail::ShutdownCell> cell_;
  std::uint64_t id_ = 0;
};

// One task's view of the signal. Copies are independent receivers of the
// same cell.
class ShutdownReceiver {
 public:
  // True once true was sent.
  bool is_set() const;
  // True once every sending handle is gone.
  bool sender_gone() const;
  // True when the task should stop: true was sent or the sender is gone.
  bool should_stop() const;

  // Block until the deadline passes or the task should stop; true when it
  // should stop. These are the waits every loop uses between its passes.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A wait longer than the clock can count is a wait for shutdown alone.
    if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now)) {
      wait();
      return true;
    }
    return wait_until(now + std::chrono::ceil<Clock::duration>(d));
  }
  // Block until the task should stop.
  void wait() const;

  // Calls `fn` once when the task should stop: at once on this thread when it
  // already should, else on the thread that sends true or drops the last
  // sender. For code driven by an event loop (post to it from `fn`). `fn`
  // must not register or drop callbacks of the same signal.
  [[nodiscard]] ShutdownCallback on_shutdown(std::function<void()> fn) const;

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::ShutdownCell> cell_;
};

// The sending side. Copies share one sender; the cell closes when the last
// copy goes.
class ShutdownSender {
 public:
  ShutdownSender();

  // Sends true; wakes every waiter and runs the registered callbacks once.
  void send_shutdown() const;
  bool is_set() const;
  ShutdownReceiver subscribe() const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

}  // namespace dadid::daemon
