#include "daemon/runtime/termination.hpp"

#include <pthread.h>

#include <ctime>

namespace dadid::daemon::runtime {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void block_termination_signals() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_for_termination(const ShutdownReceiver& shutdown) {
  const sigset_t set = termination_signals();
  // Short slices, so a shutdown asked for over HTTP ends the waiter too.
  const timespec slice{0, 100'000'000};
  while (!shutdown.should_stop()) {
    if (sigtimedwait(&set, nullptr, &slice) > 0) return true;
  }
  return false;
}

}  // namespace dadid::daemon::runtime
