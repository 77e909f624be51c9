#pragma once

// The in-memory broadcast channel from the daemon's producers (session-event
// intake, scoring worker) to the `GET /stream` clients. Nothing is stored:
// an event published while nobody listens is lost, and a client that falls
// more than 256 events behind loses the oldest ones and is told how many.
//
// Usage:
//   EventBus bus;                         // application state holds it
//   auto sub = bus.subscribe();           // one per stream client
//   bus.publish(ScoringStreamEvent{...}); // any thread, never waits for readers
//   auto got = sub.recv(15s);             // blocking thread, or
//   sub.set_waker([&] { post(strand, drain); });  // asio code: then try_recv()
//   bus.close();                          // shutdown: clients drain, then see kClosed
//
// The ring has 256 slots indexed by a global sequence number. Every
// subscriber keeps its own read position (the sequence number it reads
// next); when the oldest event still held is ahead of that position, the
// subscriber lagged by the difference and jumps forward to that oldest event.
// A slot's event is released once every subscriber alive when it was
// published has read it (or gone away), so a stalled client pins at most 256
// events.
//
// Readers never take the lock publishers take: a receive reads the
// published sequence number and copies the slot's event under that slot's
// own lock, which a publisher only takes for the slot it writes. However
// many readers there are, and however busy (or descheduled) their thread, a
// publish waits only for other publishers, subscribes and unsubscribes.
//
// Publishing writes the slot and hands the wake-ups to the bus's fan-out
// thread, so a publisher's cost does not grow with the readers. A waker is
// called only for a reader that has caught up (its last receive found
// nothing): one that is still busy with earlier events, or stalled on a
// client that reads nothing, costs a publish nothing. Each event is encoded
// once, for every reader.
#include "daemon/stream/stream_event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dadid::daemon::stream {

inline constexpr std::size_t kEventBusCapacity = 256;

namespace detail {
struct BusState;
}  // namespace detail

// What one receive gave.
struct Received {
  enum class Kind {
    kEvent,   // `event` holds the next event
    kLagged,  // `dropped` events were overwritten before they were read; the
              // next receive gives the oldest event still held
    kClosed,  // the bus was closed (or every EventBus handle is gone) and
              // everything published before that has been read
    kEmpty,   // nothing yet: try_recv found nothing, or recv timed out
  };
  Kind kind = Kind::kEmpty;
  // Shared by every reader of the event.
  std::shared_ptr<const DadidStreamEvent> event;
  // Its wire form (write_stream_event), made once at publish time.
  std::shared_ptr<const std::string> json;
  std::uint64_t dropped = 0;
};

// One reader of the bus, read by exactly one task. Move-only; it unsubscribes
// when destroyed. Holding a subscriber keeps the ring's memory alive, not
// the bus: when the last EventBus handle goes, the subscriber sees kClosed.
class EventSubscriber {
 public:
  EventSubscriber(EventSubscriber&&) noexcept;
  EventSubscriber& operator=(EventSubscriber&&) noexcept;
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;
  ~EventSubscriber();

  // The next result without waiting (kEmpty when there is none yet).
  Received try_recv();
  // Waits up to `timeout` for a result; kEmpty when the time passed first.
  Received recv(std::chrono::steady_clock::duration timeout);

  // For code on an event loop: `fn` is called when an event arrives for a
  // reader that had caught up (its last receive gave kEmpty, or it has not
  // received yet), and on close; on the bus's fan-out thread (or the closing
  // thread) and outside the bus's lock, so it should only post work to the
  // loop, which then calls try_recv until kEmpty: the next wake comes only
  // after that. If something is already waiting when the waker is set, `fn`
  // is called once at once on this thread. Replacing or clearing the waker
  // (or destroying the subscriber) waits for a call in progress, so `fn`
  // never runs after that returns; `fn` must therefore not call set_waker,
  // clear_waker or publish itself.
  void set_waker(std::function<void()> fn);
  void clear_waker();

 private:
  friend class EventBus;
  EventSubscriber(std::shared_ptr<detail::BusState> state, std::uint64_t id);
  void release();

  std::shared_ptr<detail::BusState> state_;
  std::uint64_t id_ = 0;
};

// The sending side. Copies are handles to the same bus (cheap: producers
// each hold one); the bus closes itself when the last handle goes away.
class EventBus {
 public:
  // A fresh bus with room for kEventBusCapacity events and no subscriber.
  EventBus();

  // Sends `event` to every current subscriber and returns how many there
  // were. With no subscriber, or once closed, the event is dropped and 0 is
  // returned. Never blocks beyond the slot write and never fails; the
  // readers are woken afterwards by the fan-out thread.
  std::size_t publish(DadidStreamEvent event) const;

  // Live subscribers at this moment; the intake skips delivering a nudge
  // decision when this is 0.
  std::size_t subscriber_count() const;

  // A new subscriber that sees only events published after this call (a
  // subscriber of a closed bus sees kClosed at once).
  EventSubscriber subscribe() const;

  // Stops the bus: later publishes are dropped; subscribers still read what
  // was published before, then see kClosed. Every waker is called once on
  // this thread, and the fan-out thread has ended when this returns.
  // Idempotent.
  void close() const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

}  // namespace dadid::daemon::stream
