/*
 * Answers an event-stream request with a per-client source that the server polls, rather than with
 * a finished body. The handler subscribes to the bus and wraps the receiver in the source; each
 * poll then yields a chunk, a deadline to wait for, or the end. Every chunk, keep-alives included,
 * restarts the idle clock that sets the next deadline.
 */
#include "daemon/http/stream.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "daemon/stream/event_bus.hpp"
#include "daemon/stream/stream_event.hpp"

namespace dadid::daemon::http::stream {

namespace bus = daemon::stream;
using Clock = std::chrono::steady_clock;

namespace {

// One client's feed, driven by the network thread: a publish wakes it, a
// timer brings the keep-alive, and nothing waits on a thread meanwhile.
class Feed final : public net::server::StreamSource {
 public:
  Feed(bus::EventSubscriber receiver, Clock::duration keep_alive)
      : receiver_(std::move(receiver)), keep_alive_(keep_alive) {}

  void start(std::function<void()> wake) override {
    last_frame_ = Clock::now();
    receiver_.set_waker(std::move(wake));
  }

  Step next(bool stopping) override {
    // Checked before the receiver, so queued events cannot hold up a stop.
    if (stopping) return {Step::Kind::kEnd, {}, {}};
    const auto got = receiver_.try_recv();
    switch (got.kind) {
      case bus::Received::Kind::kEvent: return frame(data_frame(*got.json));
      case bus::Received::Kind::kLagged:
        spdlog::warn("stream client lagged dropped={} buffer={}", got.dropped, bus::kEventBusCapacity);
        return frame(data_frame(bus::write_lagged_notice(got.dropped)));
      case bus::Received::Kind::kClosed: return {Step::Kind::kEnd, {}, {}};
      case bus::Received::Kind::kEmpty: break;
    }
    // Reached only when the receiver is empty. With a 15 s keep-alive and the last frame at 100 s,
    // a poll at 110 s waits until 115 s.
    const auto idle_until = last_frame_ + keep_alive_;
    if (Clock::now() >= idle_until) return frame(std::string(kKeepAliveFrame));
    return {Step::Kind::kWait, {}, idle_until};
  }

 private:
  Step frame(std::string text) {
    last_frame_ = Clock::now();
    return {Step::Kind::kChunk, std::move(text), {}};
  }

  bus::EventSubscriber receiver_;
  Clock::duration keep_alive_;
  Clock::time_point last_frame_;
};

}  // namespace

std::string data_frame(std::string_view json) {
  std::string out;
  // The 8 covers the six bytes of the prefix and the two newlines. The blank line ends the event,
  // so the JSON must hold no raw newline.
  out.reserve(json.size() + 8);
  out += "data: ";
  out += json;
  out += "\n\n";
  return out;
}

Answer stream_events(const AppState& state, Request& req) {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "text/event-stream"});
  r.headers.push_back({"cache-control", "no-cache"});
  if (req.is_head()) {
    // The head a GET would get; the body never starts, so no receiver.
    r.stream = [](net::server::ChunkSink&) {};
    return r;
  }
  r.source = std::make_shared<Feed>(state.event_bus.subscribe(), state.stream_keep_alive);
  return r;
}

}  // namespace dadid::daemon::http::stream
