#pragma once

// `serve`: build every long-lived component in a fixed order, bind the
// loopback listener, link and watch the configured repositories, start the
// background tasks and supervise them until SIGTERM, SIGINT, POST /shutdown,
// or a serving task ending on its own.

#include <filesystem>

#include "daemon/base/error.hpp"

namespace dadid::daemon::runtime {

// Success after a shutdown that was asked for (signal or control route); the
// first start-up failure otherwise, or an error naming the serving task that
// ended before any shutdown was asked for. Every fallible step runs before
// the first task starts, so a failed start leaves nothing running.
Result<void> run_daemon(const std::filesystem::path& config_path);

}  // namespace dadid::daemon::runtime
