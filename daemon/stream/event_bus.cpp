#include "daemon/stream/event_bus.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dadid::daemon::stream {
namespace detail {

// One published event and its wire form, shared by every reader.
struct BusEntry {
  std::uint64_t seq = 0;
  DadidStreamEvent event;
  std::string json;
  // Subscribers that were alive at publish time and have not read it yet;
  // the one that brings it to 0 empties the slot.
  std::atomic<std::size_t> remaining{0};
};

// One subscriber's side of the bus. `pos` belongs to the subscriber's task
// alone; the rest is shared with the fan-out thread.
struct BusReader {
  std::uint64_t pos = 0;  // sequence number read next

  // The waker, called outside every bus lock; `fn_mu` is held while it
  // runs so that replacing it waits for a call in progress.
  std::mutex fn_mu;
  std::function<void()> fn;

  // Caught up: on the fan-out's list, waiting for `waiting_for` (the
  // sequence number it found missing). Set by a receive that found
  // nothing, cleared by the fan-out when it wakes it.
  std::atomic<bool> wants_wake{false};
  std::atomic<std::uint64_t> waiting_for{0};
  // Unsubscribed: the fan-out drops it from its list.
  std::atomic<bool> gone{false};

  void fire() {
    std::lock_guard lock(fn_mu);
    if (fn) fn();
  }
};

struct BusState {
  struct Slot {
    std::mutex mu;
    std::shared_ptr<BusEntry> entry;
  };

  // Publishers, subscribes, unsubscribes and the close: never a reader.
  std::mutex mu;
  // The readers by id: changed under both `mu` and `readers_mu`; a receive
  // finds its reader under `readers_mu` shared, which no publish takes.
  std::shared_mutex readers_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<BusReader>> readers;
  std::uint64_t next_id = 1;  // under `mu`
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<bool> closed{false};
  std::array<Slot, kEventBusCapacity> ring;

  // Blocking receivers (recv) sleep on `cv`; a publish only touches
  // `wait_mu` when one does.
  std::mutex wait_mu;
  std::condition_variable cv;
  std::atomic<std::size_t> blocked{0};

  // Readers that asked to be woken (`wake_mu`), and the fan-out thread,
  // started with the first publish that finds someone asking; it sleeps on
  // `fan_seq` until a publish (or the close) moves it.
  std::mutex wake_mu;
  std::vector<std::shared_ptr<BusReader>> to_wake;
  std::atomic<std::size_t> asking{0};
  std::atomic<std::uint32_t> fan_seq{0};
  std::mutex fan_start_mu;
  std::thread fan_out;

  static std::uint64_t oldest_of(std::uint64_t end) { return end > kEventBusCapacity ? end - kEventBusCapacity : 0; }

  std::shared_ptr<BusEntry> slot_entry(std::uint64_t seq) {
    Slot& slot = ring[seq % kEventBusCapacity];
    std::lock_guard lock(slot.mu);
    return slot.entry;
  }

  // `entry` was read (or given up) by one more of its subscribers.
  void done_with(const std::shared_ptr<BusEntry>& entry) {
    if (entry->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Slot& slot = ring[entry->seq % kEventBusCapacity];
    std::lock_guard lock(slot.mu);
    if (slot.entry == entry) slot.entry.reset();
  }

  std::shared_ptr<BusReader> reader(std::uint64_t id) {
    std::shared_lock lock(readers_mu);
    const auto it = readers.find(id);
    return it == readers.end() ? nullptr : it->second;
  }

  bool ready(const BusReader& r) const { return r.pos < next_seq.load() || closed.load(); }

  // On the reader's task.
  Received take(const std::shared_ptr<BusReader>& reader) {
    if (!reader) return Received{.kind = Received::Kind::kClosed};
    BusReader& r = *reader;
    for (;;) {
      // Closed is read first: once it is seen, the sequence number is final.
      const bool was_closed = closed.load();
      const std::uint64_t end = next_seq.load();
      Received got;
      if (r.pos < end) {
        std::uint64_t oldest = oldest_of(end);
        std::shared_ptr<BusEntry> entry;
        if (r.pos >= oldest) {
          entry = slot_entry(r.pos);
          // Overwritten since `end` was read: every event up to the one
          // that took the slot, less the ring, is gone too.
          if (!entry || entry->seq != r.pos) {
            oldest = std::max(oldest_of(next_seq.load()), entry ? entry->seq + 1 - kEventBusCapacity : r.pos + 1);
            entry.reset();
          }
        }
        if (!entry) {
          got.kind = Received::Kind::kLagged;
          got.dropped = oldest - r.pos;
          r.pos = oldest;
          return got;
        }
        got.kind = Received::Kind::kEvent;
        got.event = std::shared_ptr<const DadidStreamEvent>(entry, &entry->event);
        got.json = std::shared_ptr<const std::string>(entry, &entry->json);
        ++r.pos;
        done_with(entry);
        return got;
      }
      if (was_closed) {
        got.kind = Received::Kind::kClosed;
        return got;
      }
      if (r.wants_wake.load()) return got;  // already asked
      ask_wake(reader);
      // A publish that came before the ask was seen may not have looked
      // for askers: read it now.
      if (next_seq.load() == end && !closed.load()) return got;
    }
  }

  void ask_wake(const std::shared_ptr<BusReader>& r) {
    r->waiting_for.store(r->pos);
    r->wants_wake.store(true);
    std::lock_guard lock(wake_mu);
    push_asker(r);
  }

  // Called with `wake_mu` held. Readers gone since they asked are swept
  // out once they outnumber the live ones, so churn without publishes
  // stays bounded.
  void push_asker(std::shared_ptr<BusReader> r) {
    asking.fetch_add(1);
    to_wake.push_back(std::move(r));
    if (to_wake.size() > 2 * count.load() + 64) {
      const auto swept = std::erase_if(to_wake, [](const auto& w) { return w->gone.load(); });
      asking.fetch_sub(swept);
    }
  }

  // Wakes every asking reader that now has something to read; keeps the
  // others.
  void fan_out_once() {
    std::vector<std::shared_ptr<BusReader>> list;
    {
      // Those taken stay counted as asking until they are woken, so that a
      // publish meanwhile still moves the fan-out (which then looks again).
      std::lock_guard lock(wake_mu);
      list.swap(to_wake);
    }
    const std::uint64_t end = next_seq.load();
    std::vector<std::shared_ptr<BusReader>> keep;
    std::size_t left = 0;
    for (auto& r : list) {
      if (r->gone.load()) {
        ++left;
        continue;
      }
      if (r->waiting_for.load() >= end) {
        keep.push_back(std::move(r));
        continue;
      }
      ++left;
      r->wants_wake.store(false);
      r->fire();
    }
    std::lock_guard lock(wake_mu);
    asking.fetch_sub(left);
    to_wake.insert(to_wake.end(), std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
  }

  void run_fan_out() {
    std::uint32_t done = 0;
    for (;;) {
      fan_seq.wait(done);
      if (closed.load()) return;  // close() wakes everyone itself
      done = fan_seq.load();
      fan_out_once();
    }
  }

  void nudge_fan_out() {
    {
      std::lock_guard lock(fan_start_mu);
      if (closed.load()) return;
      if (!fan_out.joinable()) fan_out = std::thread([this] { run_fan_out(); });
    }
    fan_seq.fetch_add(1);
    fan_seq.notify_one();
  }

  void wake_blocked() {
    if (blocked.load() == 0) return;
    { std::lock_guard lock(wait_mu); }
    cv.notify_all();
  }

  void close() {
    std::vector<std::shared_ptr<BusReader>> all;
    {
      std::lock_guard lock(mu);
      if (closed.load()) return;
      closed.store(true);
      for (const auto& [id, r] : readers) all.push_back(r);
    }
    std::thread fan;
    {
      std::lock_guard lock(fan_start_mu);
      fan = std::move(fan_out);
    }
    fan_seq.fetch_add(1);
    fan_seq.notify_all();
    if (fan.joinable()) {
      if (fan.get_id() == std::this_thread::get_id()) {
        fan.detach();
      } else {
        fan.join();
      }
    }
    {
      std::lock_guard lock(wake_mu);
      to_wake.clear();
      asking.store(0);
    }
    { std::lock_guard lock(wait_mu); }
    cv.notify_all();
    for (const auto& r : all) r->fire();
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
  auto& st = *state_;
  std::shared_ptr<detail::BusReader> reader;
  {
    std::lock_guard lock(st.mu);
    {
      std::unique_lock readers_lock(st.readers_mu);
      auto it = st.readers.find(id_);
      if (it != st.readers.end()) {
        reader = std::move(it->second);
        st.readers.erase(it);
        st.count.fetch_sub(1);
      }
    }
    if (reader) {
      // Gives up this reader's claim on every held event it has not read,
      // so their memory goes with the last reader. No publish runs
      // meanwhile.
      const std::uint64_t end = st.next_seq.load();
      for (std::uint64_t seq = std::max(reader->pos, detail::BusState::oldest_of(end)); seq < end; ++seq) {
        auto entry = st.slot_entry(seq);
        if (entry && entry->seq == seq) st.done_with(entry);
      }
      reader->gone.store(true);
    }
  }
  if (reader) {
    // Waits for a call in progress on the fan-out thread.
    std::function<void()> old;
    std::lock_guard lock(reader->fn_mu);
    old = std::exchange(reader->fn, nullptr);
  }
  state_.reset();
}

Received EventSubscriber::try_recv() {
  if (!state_) return Received{.kind = Received::Kind::kClosed};
  return state_->take(state_->reader(id_));
}

Received EventSubscriber::recv(std::chrono::steady_clock::duration timeout) {
  if (!state_) return Received{.kind = Received::Kind::kClosed};
  auto& st = *state_;
  const auto reader = st.reader(id_);
  {
    std::unique_lock lock(st.wait_mu);
    st.blocked.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    // A wait longer than the clock can count is a wait without a deadline.
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
      st.cv.wait(lock, [&] { return st.ready(*reader); });
    } else {
      st.cv.wait_until(lock, now + timeout, [&] { return st.ready(*reader); });
    }
    st.blocked.fetch_sub(1);
  }
  return st.take(reader);
}

void EventSubscriber::set_waker(std::function<void()> fn) {
  if (!state_) return;
  const auto reader = state_->reader(id_);
  std::function<void()> old;
  {
    std::lock_guard lock(reader->fn_mu);
    old = std::exchange(reader->fn, std::move(fn));
  }
  if (state_->ready(*reader)) reader->fire();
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
  if (st.count.load() == 0) return 0;
  auto entry = std::make_shared<detail::BusEntry>();
  entry->json = write_stream_event(event);
  entry->event = std::move(event);
  std::size_t count = 0;
  std::shared_ptr<detail::BusEntry> overwritten;
  {
    std::lock_guard lock(st.mu);
    if (st.closed.load() || st.readers.empty()) return 0;
    count = st.readers.size();
    const std::uint64_t seq = st.next_seq.load();
    entry->seq = seq;
    entry->remaining.store(count);
    {
      auto& slot = st.ring[seq % kEventBusCapacity];
      std::lock_guard slot_lock(slot.mu);
      overwritten = std::exchange(slot.entry, std::move(entry));
    }
    st.next_seq.store(seq + 1);
  }
  // After the sequence number moved: a reader that asks from now on finds
  // the event itself.
  if (st.asking.load() > 0) st.nudge_fan_out();
  st.wake_blocked();
  return count;
}

std::size_t EventBus::subscriber_count() const { return handle_->state->count.load(); }

EventSubscriber EventBus::subscribe() const {
  auto& st = *handle_->state;
  auto reader = std::make_shared<detail::BusReader>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st.mu);
    id = st.next_id++;
    reader->pos = st.next_seq.load();
    {
      std::unique_lock readers_lock(st.readers_mu);
      st.readers.emplace(id, reader);
    }
    st.count.fetch_add(1);
    if (!st.closed.load()) {
      // Not received yet: the first event wakes it.
      reader->waiting_for.store(reader->pos);
      reader->wants_wake.store(true);
      std::lock_guard wake_lock(st.wake_mu);
      st.push_asker(reader);
    }
  }
  return EventSubscriber(handle_->state, id);
}

void EventBus::close() const { handle_->state->close(); }

}  // namespace dadid::daemon::stream
