#include "daemon/stream/event_bus.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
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
  // One published event and its wire form, shared by every reader.
  struct Entry {
    DadidStreamEvent event;
    std::string json;
  };
  struct Slot {
    // Subscribers that were alive at publish time and have not read it yet.
    std::size_t remaining = 0;
    std::shared_ptr<const Entry> entry;
  };
  struct Sub {
    std::uint64_t pos = 0;  // sequence number read next
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    // Caught up: the next event wakes it. Set by a receive that found
    // nothing, cleared when the fan-out wakes it.
    bool wants_wake = true;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::array<Slot, kEventBusCapacity> ring;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::unordered_map<std::uint64_t, Sub> subs;
  std::uint64_t next_id = 1;

  // Subscribers that asked to be woken, in the order they asked; ids of
  // gone ones are skipped.
  std::vector<std::uint64_t> to_wake;
  // The fan-out thread, started with the first publish that has someone to
  // wake; it sleeps on `fan_cv` until `fan_seq` passes what it has done.
  std::thread fan_out;
  std::condition_variable fan_cv;
  std::uint64_t fan_seq = 0;

  std::uint64_t oldest_held() const { return next_seq > kEventBusCapacity ? next_seq - kEventBusCapacity : 0; }

  bool ready(const Sub& s) const { return s.pos < next_seq || closed; }

  // Called with `mu` held.
  Received take(std::uint64_t id, Sub& s) {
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
      std::shared_ptr<const Entry> entry = --slot.remaining == 0 ? std::move(slot.entry) : slot.entry;
      r.event = std::shared_ptr<const DadidStreamEvent>(entry, &entry->event);
      r.json = std::shared_ptr<const std::string>(entry, &entry->json);
      ++s.pos;
      return r;
    }
    r.kind = closed ? Received::Kind::kClosed : Received::Kind::kEmpty;
    if (!closed && !s.wants_wake) want_wake(id, s);
    return r;
  }

  // Called with `mu` held. Ids of subscribers gone since are swept out once
  // they outnumber the live ones, so churn without publishes stays bounded.
  void want_wake(std::uint64_t id, Sub& s) {
    s.wants_wake = true;
    to_wake.push_back(id);
    if (to_wake.size() > 2 * subs.size() + 64) {
      std::erase_if(to_wake, [&](std::uint64_t i) { return !subs.contains(i); });
    }
  }

  // Called with `mu` held: gives up this subscriber's claim on every held
  // event it has not read, so their memory goes with the last reader.
  void release_unread(const Sub& s) {
    for (std::uint64_t seq = std::max(s.pos, oldest_held()); seq < next_seq; ++seq) {
      Slot& slot = ring[seq % kEventBusCapacity];
      if (--slot.remaining == 0) slot.entry.reset();
    }
  }

  // Called with `mu` held: the wakers of the subscribers that asked and now
  // have something to read; the others keep asking.
  std::vector<std::shared_ptr<Waker>> take_wakers() {
    std::vector<std::shared_ptr<Waker>> out;
    std::vector<std::uint64_t> waiting;
    for (const std::uint64_t id : to_wake) {
      auto it = subs.find(id);
      if (it == subs.end() || !it->second.wants_wake) continue;
      if (!ready(it->second)) {
        waiting.push_back(id);
        continue;
      }
      it->second.wants_wake = false;
      out.push_back(it->second.waker);
    }
    to_wake = std::move(waiting);
    return out;
  }

  void run_fan_out() {
    std::uint64_t done = 0;
    for (;;) {
      std::vector<std::shared_ptr<Waker>> wakers;
      {
        std::unique_lock lock(mu);
        fan_cv.wait(lock, [&] { return closed || fan_seq != done; });
        if (closed) return;  // close() wakes everyone itself
        done = fan_seq;
        wakers = take_wakers();
      }
      for (const auto& w : wakers) w->fire();
    }
  }

  void close() {
    std::vector<std::shared_ptr<Waker>> wakers;
    std::thread fan;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      wakers.reserve(subs.size());
      for (const auto& [id, sub] : subs) wakers.push_back(sub.waker);
      to_wake.clear();
      fan = std::move(fan_out);
    }
    cv.notify_all();
    fan_cv.notify_all();
    if (fan.joinable()) {
      if (fan.get_id() == std::this_thread::get_id()) {
        fan.detach();
      } else {
        fan.join();
      }
    }
    for (const auto& w : wakers) w->fire();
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
    // Waits for a call in progress on the fan-out thread.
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
  if (!state_) return Received{.kind = Received::Kind::kClosed};
  std::lock_guard lock(state_->mu);
  return state_->take(id_, state_->subs.at(id_));
}

Received EventSubscriber::recv(std::chrono::steady_clock::duration timeout) {
  if (!state_) return Received{.kind = Received::Kind::kClosed};
  std::unique_lock lock(state_->mu);
  auto& sub = state_->subs.at(id_);
  const auto now = std::chrono::steady_clock::now();
  // A wait longer than the clock can count is a wait without a deadline.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    state_->cv.wait(lock, [&] { return state_->ready(sub); });
  } else {
    state_->cv.wait_until(lock, now + timeout, [&] { return state_->ready(sub); });
  }
  return state_->take(id_, sub);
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
  // Encoded outside the lock, once for every reader; skipped when nobody
  // listens, the common case.
  if (subscriber_count() == 0) return 0;
  auto entry = std::make_shared<detail::BusState::Entry>();
  entry->json = write_stream_event(event);
  entry->event = std::move(event);
  std::size_t count = 0;
  bool wake_fan_out = false;
  {
    std::lock_guard lock(st.mu);
    if (st.closed || st.subs.empty()) return 0;
    auto& slot = st.ring[st.next_seq % kEventBusCapacity];
    slot.remaining = st.subs.size();
    slot.entry = std::move(entry);
    ++st.next_seq;
    count = st.subs.size();
    if (!st.to_wake.empty()) {
      wake_fan_out = true;
      ++st.fan_seq;
      if (!st.fan_out.joinable()) st.fan_out = std::thread([&st] { st.run_fan_out(); });
    }
  }
  st.cv.notify_all();
  if (wake_fan_out) st.fan_cv.notify_one();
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
  sub.wants_wake = false;
  auto& added = st.subs.emplace(id, std::move(sub)).first->second;
  if (!st.closed) st.want_wake(id, added);
  return EventSubscriber(handle_->state, id);
}

void EventBus::close() const { handle_->state->close(); }

}  // namespace dadid::daemon::stream
