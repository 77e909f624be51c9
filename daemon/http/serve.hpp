#pragma once

// `serve`, the smallest start-up that puts the HTTP API up: configuration,
// ledger, application state, router, listener, termination signals. The
// sensors, the pipeline, the workers and the rest of the state's services
// join it when the daemon's full start-up is built.

#include <filesystem>

#include "daemon/base/error.hpp"

namespace dadid::daemon::http {

// Runs until SIGTERM, SIGINT or POST /shutdown; success after a completed
// shutdown, or the first start-up failure.
Result<void> run_serve(const std::filesystem::path& config_path);

}  // namespace dadid::daemon::http
