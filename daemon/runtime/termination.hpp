#pragma once

// SIGTERM and SIGINT are blocked in every thread before the first one starts
// and taken only by the termination waiter (sigtimedwait), so no SQLite,
// libgit2 or curl call is ever interrupted by a handler.

#include <signal.h>

#include "daemon/base/shutdown.hpp"

namespace dadid::daemon::runtime {

sigset_t termination_signals();

// Blocks both signals in the calling thread; threads started afterwards
// inherit the mask.
void block_termination_signals();

// Waits until SIGTERM or SIGINT arrives (true) or the shutdown signal says
// stop (false).
bool wait_for_termination(const ShutdownReceiver& shutdown);

}  // namespace dadid::daemon::runtime
