#pragma once

// The streamed chat answer: the slot worker generates into a bounded channel
// of visible text (thinking filtered out), and the answer's body turns each
// item into one server-sent event, with keep-alive comments while nothing
// comes. Over HTTP/1.1 the body is driven from the connection's network
// thread, woken by the channel (no thread of its own, no hand-off per
// chunk); HTTP/2 runs the same events through a producer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "slm/api/chat_response.hpp"
#include "slm/core/engine_api.hpp"
#include "slm/server/error.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server::chat {

inline constexpr std::size_t STREAM_CHANNEL_CAPACITY = 64;

// A piece of visible text (never empty), a failure, or the reason the
// generation ended when it is not "stop".
using ChatStreamItem = std::variant<std::string, ApiError, FinishReason>;

// First in first out, at most `capacity` waiting items; one sender, one
// receiver.
class StreamChannel {
 public:
  explicit StreamChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits while full; false once the receiver is gone.
  bool send(ChatStreamItem item);
  // Called, from the sender's thread, after an item that found the channel
  // empty (items behind it are taken with it) and at the sender's close; it
  // must not block.
  void set_on_ready(std::function<void()> on_ready);
  // The sender is done.
  void close_sender();
  // The receiver is gone: waiting and later sends fail.
  void close_receiver();
  bool receiver_closed();
  // An item or the sender's close waits to be taken.
  bool ready();

  enum class Next { Item, Closed, TimedOut };
  // Waits up to `wait` for an item, then takes every item waiting (Item),
  // in order. A zero wait only looks.
  Next receive_ready(std::vector<ChatStreamItem>& out, std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChatStreamItem> items_;
  std::shared_ptr<const std::function<void()>> on_ready_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;

  void notify_ready(std::unique_lock<std::mutex>& lock);
  bool ready_locked() const { return sender_closed_ || !items_.empty(); }
};

// Starts the generation on the chat slot's worker and returns the 200
// event-stream answer that reads it.
dadid::net::server::Response start_stream(const AppState& state, std::string prompt, GenerateParams params);

}  // namespace qx_slm::server::chat
