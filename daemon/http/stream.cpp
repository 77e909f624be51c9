#include "daemon/http/stream.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "daemon/stream/event_bus.hpp"
#include "daemon/stream/stream_event.hpp"

namespace dadid::daemon::http::stream {

namespace bus = daemon::stream;
using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting stream looks at the server's stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(200);

}  // namespace

std::string data_frame(std::string_view json) {
  std::string out;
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
  auto receiver = std::make_shared<bus::EventSubscriber>(state.event_bus.subscribe());
  const auto keep_alive = state.stream_keep_alive;
  r.stream = [receiver, keep_alive](net::server::ChunkSink& sink) {
    auto last_frame = Clock::now();
    while (!sink.stopping()) {
      const auto idle_until = last_frame + keep_alive;
      const auto now = Clock::now();
      if (now >= idle_until) {
        if (!sink.write(kKeepAliveFrame)) return;
        last_frame = Clock::now();
        continue;
      }
      const auto got = receiver->recv(std::min<Clock::duration>(kStopPoll, idle_until - now));
      switch (got.kind) {
        case bus::Received::Kind::kEvent:
          if (!sink.write(data_frame(bus::write_stream_event(*got.event)))) return;
          last_frame = Clock::now();
          break;
        case bus::Received::Kind::kLagged:
          spdlog::warn("stream client lagged dropped={} buffer={}", got.dropped, bus::kEventBusCapacity);
          if (!sink.write(data_frame(bus::write_lagged_notice(got.dropped)))) return;
          last_frame = Clock::now();
          break;
        case bus::Received::Kind::kClosed: return;
        case bus::Received::Kind::kEmpty: break;
      }
    }
  };
  return r;
}

}  // namespace dadid::daemon::http::stream
