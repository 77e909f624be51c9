#include "slm/server/chat_stream.hpp"

#include <dadid_json/codec.hpp>

#include <memory>

#include "slm/server/thinking.hpp"
#include "slm/api/chat_response.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server::chat {

using dadid::net::server::ChunkSink;
using dadid::net::server::Response;

bool StreamChannel::send(ChatStreamItem item) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
  if (receiver_closed_) return false;
  items_.push_back(std::move(item));
  cv_.notify_all();
  // Items behind a waiting one are taken with it: the receiver was woken
  // for that one and has not looked yet.
  if (items_.size() == 1) notify_ready(lock);
  return true;
}

void StreamChannel::set_on_ready(std::function<void()> on_ready) {
  std::lock_guard lock(mu_);
  on_ready_ = std::make_shared<const std::function<void()>>(std::move(on_ready));
}

// Calls the receiver's wake outside the lock.
void StreamChannel::notify_ready(std::unique_lock<std::mutex>& lock) {
  auto f = on_ready_;
  lock.unlock();
  if (f && *f) (*f)();
}

void StreamChannel::close_sender() {
  std::unique_lock lock(mu_);
  sender_closed_ = true;
  cv_.notify_all();
  notify_ready(lock);
}

void StreamChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  items_.clear();
  cv_.notify_all();
}

bool StreamChannel::ready() {
  std::lock_guard lock(mu_);
  return ready_locked();
}

bool StreamChannel::receiver_closed() {
  std::lock_guard lock(mu_);
  return receiver_closed_;
}

StreamChannel::Next StreamChannel::receive_ready(std::vector<ChatStreamItem>& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A zero wait looks without waiting: a timed wait that is already over
  // still costs a system call.
  if (!(wait.count() <= 0 ? ready_locked() : cv_.wait_for(lock, wait, [this] { return ready_locked(); }))) {
    return Next::TimedOut;
  }
  if (items_.empty()) return Next::Closed;
  for (auto& item : items_) out.push_back(std::move(item));
  items_.clear();
  cv_.notify_all();
  return Next::Item;
}

namespace {

std::string event(std::string_view data) {
  std::string out = "data: ";
  out += data;
  out += "\n\n";
  return out;
}

// Closes the receiving end when the answer is dropped, whether or not its
// producer ever ran, so the generation never waits on a reader that is gone.
struct ReceiverGuard {
  explicit ReceiverGuard(std::shared_ptr<StreamChannel> c) : channel(std::move(c)) {}
  ~ReceiverGuard() { channel->close_receiver(); }
  ReceiverGuard(const ReceiverGuard&) = delete;
  ReceiverGuard& operator=(const ReceiverGuard&) = delete;
  std::shared_ptr<StreamChannel> channel;
};

// The events of one answer, shared by the network-thread body and the
// producer.
struct ChatEvents {
  std::string id;
  std::uint32_t created = 0;
  std::string model;
  // The content pieces' text, made once per answer.
  std::shared_ptr<const api::chat::ContentChunkWriter> content;

  std::string chunk(ChatCompletionChunkDelta delta, std::optional<FinishReason> finish) const {
    return event(dadid::json::write(api::chat::stream_chunk(id, created, model, std::move(delta), finish)));
  }
  std::string role() const {
    ChatCompletionChunkDelta role;
    role.role = Role::kAssistant;
    return chunk(std::move(role), std::nullopt);
  }
  std::string last(FinishReason finish) const { return chunk({}, finish) + event("[DONE]"); }
  // The events of `items` in order; on a failure, its error object ends
  // them and `failed` turns true (the stream then ends without a finish).
  std::string of(std::vector<ChatStreamItem>& items, FinishReason& finish, bool& failed) const {
    std::string bytes;
    for (auto& item : items) {
      if (auto* text = std::get_if<std::string>(&item)) {
        bytes += "data: ";
        content->append(bytes, *text);
        bytes += "\n\n";
      } else if (auto* reason = std::get_if<FinishReason>(&item)) {
        finish = *reason;
      } else {
        // The error object clients parse as an API error.
        metrics::INFERENCE_ERRORS_TOTAL.fetch_add(1, std::memory_order_relaxed);
        failed = true;
        return bytes + event(std::get<ApiError>(item).body());
      }
    }
    return bytes;
  }
};

// How long the head of a streamed answer may wait for its first piece.
constexpr std::chrono::milliseconds kHeadHold{2};

// The body driven from the connection's network thread: each step sends
// every item waiting as one chunk, or a keep-alive once nothing was sent for
// the interval.
class ChatEventSource final : public dadid::net::server::StreamSource {
 public:
  ChatEventSource(std::shared_ptr<ReceiverGuard> guard, ChatEvents events, std::chrono::milliseconds keep_alive)
      : guard_(std::move(guard)), events_(std::move(events)), keep_alive_(keep_alive) {}

  void start(std::function<void()> wake) override { guard_->channel->set_on_ready(std::move(wake)); }

  Step next(bool stopping) override {
    using Kind = Step::Kind;
    const auto now = std::chrono::steady_clock::now();
    if (!role_sent_) {
      // The head and the role event wait a moment for the first piece, so
      // that a generation that answers at once costs one write and one wake
      // of the client; a slow one gets its head when the moment is over and
      // its first piece as soon as it comes, as before.
      if (held_until_ == std::chrono::steady_clock::time_point{}) held_until_ = now + kHeadHold;
      if (!stopping && now < held_until_ && !guard_->channel->ready()) {
        Step wait{Kind::kWait, {}, held_until_};
        wait.head_may_wait = true;
        return wait;
      }
      role_sent_ = true;
      return sent(now, events_.role());
    }
    if (ended_ || stopping) return Step{Kind::kEnd, {}, {}};
    for (;;) {
      items_.clear();
      const auto got = guard_->channel->receive_ready(items_, std::chrono::milliseconds(0));
      if (got == StreamChannel::Next::Closed) {
        ended_ = true;
        return sent(now, events_.last(finish_));
      }
      if (got == StreamChannel::Next::TimedOut) {
        if (now >= quiet_until_) return sent(now, ":\n\n");
        return Step{Kind::kWait, {}, quiet_until_};
      }
      bool failed = false;
      std::string bytes = events_.of(items_, finish_, failed);
      if (failed) ended_ = true;
      if (!bytes.empty()) return sent(now, std::move(bytes));
      // Only a finish reason came: look again.
    }
  }

 private:
  Step sent(std::chrono::steady_clock::time_point now, std::string bytes) {
    quiet_until_ = now + keep_alive_;
    return Step{Step::Kind::kChunk, std::move(bytes), {}};
  }

  std::shared_ptr<ReceiverGuard> guard_;
  ChatEvents events_;
  std::chrono::milliseconds keep_alive_;
  std::chrono::steady_clock::time_point quiet_until_{};
  std::chrono::steady_clock::time_point held_until_{};
  std::vector<ChatStreamItem> items_;
  FinishReason finish_ = FinishReason::kStop;
  bool role_sent_ = false;
  bool ended_ = false;
};

}  // namespace

Response start_stream(const AppState& state, std::string prompt, GenerateParams params) {
  ChatEvents events{api::chat::new_completion_id(), api::chat::unix_seconds(std::chrono::system_clock::now()),
                    state.qwen_model_name(), nullptr};
  events.content = std::make_shared<const api::chat::ContentChunkWriter>(events.id, events.created, events.model);
  auto channel = std::make_shared<StreamChannel>(STREAM_CHANNEL_CAPACITY);

  EngineSlot<ChatEngine>& slot = state.qwen();
  slot.worker.post(SlotWorker::Job{
      [&slot, channel, prompt = std::move(prompt), params] {
        // The client left while this waited for the engine.
        if (channel->receiver_closed()) return;
        ChatEngine* engine = nullptr;
        {
          std::lock_guard lock(slot.mu);
          engine = slot.engine.get();
        }
        if (engine == nullptr) {
          channel->send(ApiError::service_unavailable("qwen model is not loaded"));
          channel->close_sender();
          return;
        }
        ThinkingStreamFilter filter;
        auto counts = engine->generate_streaming(prompt, params, [&](std::string_view piece) {
          std::string visible = filter.push(piece);
          if (visible.empty()) return true;
          return channel->send(std::move(visible));
        });
        if (!counts) {
          channel->send(internal_error(counts.error()));
        } else {
          if (std::string rest = filter.finish(); !rest.empty()) channel->send(std::move(rest));
          if (counts->first + counts->second > engine->max_positions()) channel->send(FinishReason::kLength);
        }
        channel->close_sender();
      },
      [channel](ApiError e) {
        channel->send(std::move(e));
        channel->close_sender();
      }});

  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "text/event-stream"});
  r.headers.push_back({"cache-control", "no-cache"});
  r.stall_limit = state.stream_stall_limit();
  const auto keep_alive = state.stream_keep_alive();
  auto guard = std::make_shared<ReceiverGuard>(channel);
  r.source = std::make_shared<ChatEventSource>(guard, events, keep_alive);
  // HTTP/2 connections write through a producer on their own thread.
  r.stream = [guard, events, keep_alive](ChunkSink& sink) {
    if (!sink.write(events.role())) return;
    // One event per item; items that are already waiting go out in one
    // write (nothing waits for more to come).
    std::vector<ChatStreamItem> items;
    FinishReason finish = FinishReason::kStop;
    for (;;) {
      items.clear();
      const auto next = guard->channel->receive_ready(items, keep_alive);
      if (next == StreamChannel::Next::TimedOut) {
        if (!sink.write(":\n\n")) return;
        continue;
      }
      if (next == StreamChannel::Next::Closed) break;
      bool failed = false;
      const std::string bytes = events.of(items, finish, failed);
      if (failed) {
        sink.write(bytes);
        return;
      }
      if (!sink.write(bytes)) return;
    }
    sink.write(events.last(finish));
  };
  return r;
}

}  // namespace qx_slm::server::chat
