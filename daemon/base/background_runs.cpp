/*
 * Runs each job on its own thread, with one stop flag shared by them all and a mutex that guards
 * the list of runs and orders start against shutdown.
 */
#include "daemon/base/background_runs.hpp"

#include <spdlog/spdlog.h>

namespace dadid::daemon {

BackgroundRuns::~BackgroundRuns() { stop_and_join(); }

bool BackgroundRuns::start(std::string name, std::function<void(const std::atomic<bool>& stop)> fn) {
  std::lock_guard lock(mutex_);
  if (stop_.load()) return false;
  // A long-lived daemon starts many runs: an ended thread keeps its stack
  // until it is joined.
  std::erase_if(runs_, [](Run& run) {
    if (!run.ended->load()) return false;
    run.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, fn = std::move(fn), ended] {
    fn(stop_);
    ended->store(true);
  });
  runs_.push_back(Run{std::move(name), std::move(ended), std::move(thread)});
  return true;
}

void BackgroundRuns::stop_and_join() {
  std::vector<Run> runs;
  {
    // The flag is set and the list taken under one lock, so a concurrent start is either refused
    // or joined below; those joins happen outside the lock.
    std::lock_guard lock(mutex_);
    stop_.store(true);
    runs.swap(runs_);
  }
  for (auto& run : runs) {
    if (!run.ended->load()) spdlog::info("waiting for the {} run to stop", run.name);
    run.thread.join();
  }
}

}  // namespace dadid::daemon
