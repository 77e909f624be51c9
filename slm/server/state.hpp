#pragma once

// The state every route handler receives. Copies are cheap and share the
// engine slots, the load state and the load-failure text; the model name,
// the token set and the permit count are fixed at start-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "slm/core/engine_api.hpp"
#include "slm/server/admission.hpp"
#include "slm/server/error.hpp"
#include "slm/server/slot_worker.hpp"

namespace qx_slm::server {

enum class LoadState : std::uint8_t { Loading = 0, Ready = 1, Failed = 2, Draining = 3 };

using TokenSet = std::unordered_set<std::string>;

// One engine and the worker that runs every call on it, one at a time. The
// mutex guards only the hand-over of the loaded engine.
template <class Engine>
struct EngineSlot {
  std::mutex mu;
  std::unique_ptr<Engine> engine;
  SlotWorker worker;  // last: joined before the engine goes
};

class AppState {
 public:
  AppState(std::string qwen_model_name, std::uint64_t max_inference, TokenSet api_tokens);

  const std::string& qwen_model_name() const { return qwen_model_name_; }
  std::uint64_t max_inference() const { return max_inference_; }
  const TokenSet& api_tokens() const { return *api_tokens_; }

  EngineSlot<ChatEngine>& qwen() const { return shared_->qwen; }
  EngineSlot<EmbeddingEngine>& nomic() const { return shared_->nomic; }

  // Acquire read.
  LoadState load_state() const;
  // Stores both engines (one lock after the other), then moves Loading to
  // Ready. A server that began draining stays draining.
  void set_ready(std::unique_ptr<ChatEngine> qwen, std::unique_ptr<EmbeddingEngine> nomic);
  // Stores the client-facing failure text, then moves Loading to Failed.
  void set_failed(std::string text);
  // A shutdown signal arrived: from now on nothing is ready.
  void begin_draining();
  std::optional<std::string> load_error() const;
  // The 503 an inference request gets while the engines are not ready: a
  // failed load says so rather than promising it is still coming.
  ApiError not_ready_error() const;

  // Waits in line for one of the `max_inference` permits shared by both
  // inference routes. `gone`, polled while waiting, says the client left
  // (then the error is `ApiError::client_gone`). A closed pool answers 503
  // "server is shutting down".
  std::expected<InferencePermit, ApiError> acquire_inference_permit(const std::function<bool()>& gone = {}) const;
  // A permit only when one is free at once (nobody in line, not closed).
  std::optional<InferencePermit> try_inference_permit() const;
  PermitPool& inference_permits() const { return *shared_->permits; }

  // How long a stream may stay silent before a keep-alive comment goes out.
  std::chrono::milliseconds stream_keep_alive() const { return stream_keep_alive_; }
  void set_stream_keep_alive(std::chrono::milliseconds interval) { stream_keep_alive_ = interval; }
  // How long a stream write may make no progress (the client stopped
  // reading) before the connection is closed and the generation stops.
  std::chrono::milliseconds stream_stall_limit() const { return stream_stall_limit_; }
  void set_stream_stall_limit(std::chrono::milliseconds limit) { stream_stall_limit_ = limit; }

 private:
  struct Shared {
    EngineSlot<ChatEngine> qwen;
    EngineSlot<EmbeddingEngine> nomic;
    std::atomic<std::uint8_t> load_state{static_cast<std::uint8_t>(LoadState::Loading)};
    mutable std::mutex load_error_mu;
    std::optional<std::string> load_error;
    std::shared_ptr<PermitPool> permits;
  };
  void finish_loading(LoadState to);

  std::string qwen_model_name_;
  std::uint64_t max_inference_;
  std::chrono::milliseconds stream_keep_alive_{15000};
  std::chrono::milliseconds stream_stall_limit_{60000};
  std::shared_ptr<const TokenSet> api_tokens_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qx_slm::server
