#pragma once

// The daemon's background tasks: each runs on a thread of its own, its
// outcome is kept (an escaped exception becomes "task panicked: {what}"),
// and its end wakes the supervisor. Shutdown joins them all within one grace
// period; a task still running then is named, never waited for forever.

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

namespace dadid::daemon::runtime {

// "Ok(())" or "Err({kind}({payload:?}))": a task outcome in log fields.
std::string outcome_debug(const Result<void>& outcome);

class TaskGroup {
 public:
  using Id = std::size_t;

  TaskGroup();
  // Tasks still running are left to end with the process.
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
  // still running, which are detached.
  std::vector<std::string> join_all(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace dadid::daemon::runtime
