#pragma once

// The runs a request starts and answers before they end (the capture
// backfill, the memory-draft re-extraction). Each runs on a thread of its
// own; the shutdown asks them to stop between sessions and joins them, so
// none outlives the process's orderly end.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dadid::daemon {

class BackgroundRuns {
 public:
  BackgroundRuns() = default;
  BackgroundRuns(const BackgroundRuns&) = delete;
  BackgroundRuns& operator=(const BackgroundRuns&) = delete;
  // Stops and joins whatever still runs.
  ~BackgroundRuns();

  // Runs `fn(stop)` on a new thread; `stop` turns true when the runs are
  // asked to stop. False (and `fn` not run) once they have been. Threads
  // of runs that have ended are joined here. May throw std::system_error
  // when no thread can be made.
  bool start(std::string name, std::function<void(const std::atomic<bool>& stop)> fn);

  // Asks every run to stop, refuses new ones and joins them all.
  void stop_and_join();

 private:
  struct Run {
    std::string name;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
  };
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::vector<Run> runs_;
};

}  // namespace dadid::daemon
