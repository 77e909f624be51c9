#pragma once

// Start-up and shutdown of the model server: `run` installs the log and
// blocks on `serve`, which binds at once, loads the engines in the
// background, serves until SIGINT or SIGTERM and then drains.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "slm/core/engine_api.hpp"
#include "slm/core/error.hpp"
#include "slm/server/args.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server {

// How the engines are loaded; the production loader and the tests' fakes.
struct EngineLoader {
  // (args, adapter directory or nothing)
  std::function<Result<std::unique_ptr<ChatEngine>>(const Args&, const std::optional<std::string>&)> load_chat;
  std::function<Result<std::unique_ptr<EmbeddingEngine>>(const Args&)> load_embedding;
  // Asks a load under way to end soon (called once, from another thread, at
  // shutdown); the load is then waited for.
  std::function<void()> stop;
};

// The real engines: the chat model, then the embedding model, at the pinned
// revisions from the hub cache or the hub.
EngineLoader production_loader();

// The background load: the chat engine, then the embedding engine; Ready on
// success, Failed (with the cause logged, never shown) otherwise.
void load_models(AppState state, const Args& args, const EngineLoader& loader);

struct ServeHooks {
  EngineLoader loader = production_loader();
  // Wait for SIGINT and SIGTERM (off for servers run inside a test).
  bool handle_signals = true;
  // Called once bound, with the port the system gave and a function that
  // starts the same drain a signal starts.
  std::function<void(std::uint16_t port, std::function<void()> shutdown)> on_bound;
};

Result<void> serve(Args args, ServeHooks hooks = {});

// True while a background load that `serve` left behind still runs. A
// process must then end without running static destructors, which the load
// may still be using.
bool load_still_running();

// Installs the JSON log (filter from SPDLOG_LEVEL) and serves.
Result<void> run(Args args);

// "1.5s", "12.25ms", "3µs", "100ns": the largest unit that keeps the number
// at least 1.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace qx_slm::server
