#pragma once

// The daemon's background tasks: each runs on a thread of its own, its
// outcome is kept (an escaped exception becomes "task panicked: {what}"),
// and its end wakes the supervisor. Shutdown joins them all within one grace
// period; a task still running then is named, never waited for forever.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"

namespace dadid::daemon::runtime {

// "Ok(())" or "Err({kind}({payload:?}))": a task outcome in log fields.
std::string outcome_debug(const Result<void>& outcome);

class TaskGroup {
 public:
  using Id = std::size_t;

  TaskGroup();
  // Joins every task: the owner stops them first (or ends the process
  // without returning when some outlive the shutdown grace).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Id spawn(std::string name, std::function<Result<void>()> fn);

  // Blocks until one of `watched` has ended and `counts(id)` accepts it (a
  // task ending in a way that should not end the supervision is ignored);
  // among several at once, one is chosen at random.
  Id wait_any(const std::vector<Id>& watched, const std::function<bool(Id)>& counts = {});

  bool done(Id id) const;
  // The outcome of an ended task.
  Result<void> outcome(Id id) const;
  const std::string& name(Id id) const;

  // Joins every task that ends by the deadline; returns the names of those
  // still running (still owned: the destructor waits for them).
  std::vector<std::string> join_all(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// How long the shutdown waits for every task, in all.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// The tasks whose end ends the supervision.
struct ServingTasks {
  TaskGroup::Id termination;  // ends with `signalled` set when a signal came
  TaskGroup::Id http;
  TaskGroup::Id git;
  TaskGroup::Id file;
  TaskGroup::Id branch;
};

struct Supervision {
  // Success when the shutdown was asked for (signal or control route); an
  // error naming the serving task that ended on its own otherwise.
  Result<void> result;
  // Tasks that outlived the grace period (not joined).
  std::vector<std::string> still_running;
};

// Waits for the first serving task to end (the termination waiter counts
// only with a signal), logs what ended the wait, sends the shutdown signal,
// joins every task within `grace`, names those still running and logs
// "daemon shutdown complete".
Supervision supervise(TaskGroup& tasks, const ServingTasks& serving, const ShutdownSender& shutdown,
                      const std::atomic<bool>& signalled, std::chrono::milliseconds grace);

}  // namespace dadid::daemon::runtime
