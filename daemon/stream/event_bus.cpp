#include "daemon/stream/event_bus.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dadid::daemon::stream {
namespace detail {

struct Waker {
  std::mutex mu;
  std::function<void()> fn;

  void fire() {
    std::lock_guard lock(mu);
    if (fn) fn();
  }
};

struct BusState {
  struct Slot {
    // Subscribers that were alive at publish time and have not read it yet.
    std::size_t remaining = 0;
    std::optional<DadidStreamEvent> event;
  };
  struct Sub {
    std::uint64_t pos = 0;  // sequence number read next
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  };

  std::mutex mu;
  std::condition_variable cv;
  std::array<Slot, kEventBusCapacity> ring;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::unordered_map<std::uint64_t, Sub> subs;
  std::uint64_t next_id = 1;

  std::uint64_t oldest_held() const { return next_seq > kEventBusCapacity ? next_seq - kEventBusCapacity : 0; }

  bool ready(const Sub& s) const { return s.pos < next_seq || closed; }

  // Called with `mu` held.
  Received take(Sub& s) {
    Received r;
    if (s.pos < next_seq) {
      const std::uint64_t oldest = oldest_held();
      if (s.pos < oldest) {
        r.kind = Received::Kind::kLagged;
        r.dropped = oldest - s.pos;
        s.pos = oldest;
        return r;
      }
      Slot& slot = ring[s.pos % kEventBusCapacity];
      r.kind = Received::Kind::kEvent;
      if (--slot.remaining == 0) {
        r.event = std::move(slot.event);
        slot.event.reset();
      } else {
        r.event = slot.event;
      }
      ++s.pos;
      return r;
    }
    r.kind = closed ? Received::Kind::kClosed : Received::Kind::kEmpty;
    return r;
  }

  // Called with `mu` held: gives up this subscriber's claim on every held
  // event it has not read, so their memory goes with the last reader.
  void release_unread(const Sub& s) {
    for (std::uint64_t seq = std::max(s.pos, oldest_held()); seq < next_seq; ++seq) {
      Slot& slot = ring[seq % kEventBusCapacity];
      if (--slot.remaining == 0) slot.event.reset();
    }
  }

  std::vector<std::shared_ptr<Waker>> wakers() const {
    std::vector<std::shared_ptr<Waker>> out;
    out.reserve(subs.size());
    for (const auto& [id, sub] : subs) out.push_back(sub.waker);
    return out;
  }

  void close() {
    std::vector<std::shared_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      to_wake = wakers();
    }
    cv.notify_all();
    for (const auto& w : to_wake) w->fire();
  }
};

}  // namespace detail

// ---- EventSubscriber ----

EventSubscriber::EventSubscriber(std::shared_ptr<detail::BusState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

EventSubscriber::EventSubscriber(EventSubscriber&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

EventSubscriber& EventSubscriber::operator=(EventSubscriber&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

EventSubscriber::~EventSubscriber() { release(); }

void EventSubscriber::release() {
  if (!state_) return;
  std::shared_ptr<detail::Waker> waker;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->subs.find(id_);
    if (it != state_->subs.end()) {
      state_->release_unread(it->second);
      waker = std::move(it->second.waker);
      state_->subs.erase(it);
    }
  }
  if (waker) {
    // Waits for a call in progress on a publishing thread.
    std::function<void()> old;
    {
      std::lock_guard lock(waker->mu);
      old = std::move(waker->fn);
      waker->fn = nullptr;
    }
  }
  state_.reset();
}

Received EventSubscriber::try_recv() {
  if (!state_) return Received{Received::Kind::kClosed, std::nullopt, 0};
  std::lock_guard lock(state_->mu);
  return state_->take(state_->subs.at(id_));
}

Received EventSubscriber::recv(std::chrono::steady_clock::duration timeout) {
  if (!state_) return Received{Received::Kind::kClosed, std::nullopt, 0};
  std::unique_lock lock(state_->mu);
  auto& sub = state_->subs.at(id_);
  const auto now = std::chrono::steady_clock::now();
  // A wait longer than the clock can count is a wait without a deadline.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    state_->cv.wait(lock, [&] { return state_->ready(sub); });
  } else {
    state_->cv.wait_until(lock, now + timeout, [&] { return state_->ready(sub); });
  }
  return state_->take(sub);
}

void EventSubscriber::set_waker(std::function<void()> fn) {
  if (!state_) return;
  std::shared_ptr<detail::Waker> waker;
  {
    std::lock_guard lock(state_->mu);
    waker = state_->subs.at(id_).waker;
  }
  std::function<void()> old;
  {
    std::lock_guard lock(waker->mu);
    old = std::exchange(waker->fn, std::move(fn));
  }
  bool pending = false;
  {
    std::lock_guard lock(state_->mu);
    pending = state_->ready(state_->subs.at(id_));
  }
  if (pending) waker->fire();
}

void EventSubscriber::clear_waker() { set_waker(nullptr); }

// ---- EventBus ----

struct EventBus::Handle {
  std::shared_ptr<detail::BusState> state = std::make_shared<detail::BusState>();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { state->close(); }
};

EventBus::EventBus() : handle_(std::make_shared<Handle>()) {}

std::size_t EventBus::publish(DadidStreamEvent event) const {
  auto& st = *handle_->state;
  std::vector<std::shared_ptr<detail::Waker>> to_wake;
  std::size_t count = 0;
  {
    std::lock_guard lock(st.mu);
    if (st.closed || st.subs.empty()) return 0;
    auto& slot = st.ring[st.next_seq % kEventBusCapacity];
    slot.remaining = st.subs.size();
    slot.event = std::move(event);
    ++st.next_seq;
    count = st.subs.size();
    to_wake = st.wakers();
  }
  st.cv.notify_all();
  for (const auto& w : to_wake) w->fire();
  return count;
}

std::size_t EventBus::subscriber_count() const {
  auto& st = *handle_->state;
  std::lock_guard lock(st.mu);
  return st.subs.size();
}

EventSubscriber EventBus::subscribe() const {
  auto& st = *handle_->state;
  std::lock_guard lock(st.mu);
  const std::uint64_t id = st.next_id++;
  detail::BusState::Sub sub;
  sub.pos = st.next_seq;
  st.subs.emplace(id, std::move(sub));
  return EventSubscriber(handle_->state, id);
}

void EventBus::close() const { handle_->state->close(); }

}  // namespace dadid::daemon::stream
