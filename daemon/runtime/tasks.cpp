/*
 * Each task runs on a thread of its own and leaves its result in a state shared under one mutex,
 * where a condition variable tells waiters that something ended. The supervisor blocks until a
 * serving task ends in a way that counts, decides whether that was asked for, sends the shutdown
 * signal and then joins what finishes by a common deadline. A task id is an index into both the
 * shared task list and the thread list, so the two must grow together.
 */
#include "daemon/runtime/tasks.hpp"

#include <pthread.h>

#include <exception>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace dadid::daemon::runtime {

struct TaskGroup::State {
  struct Task {
    std::string name;
    bool done = false;
    std::optional<Result<void>> outcome;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Task> tasks;
};

std::string outcome_debug(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({})", outcome.error().debug());
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

TaskGroup::Id TaskGroup::spawn(std::string name, std::function<Result<void>()> fn) {
  Id id = 0;
  {
    // The entry exists before the thread starts, so the thread can store its result under `id`
    // however fast it ends.
    std::lock_guard lock(state_->mutex);
    id = state_->tasks.size();
    state_->tasks.push_back({name, false, std::nullopt});
  }
  threads_.emplace_back([state = state_, id, fn = std::move(fn), name = std::move(name)] {
    // Named after the task in ps, top and /proc (at most 15 bytes there).
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Result<void> outcome;
    // An exception leaving a thread's function would end the whole process through std::terminate,
    // so both handlers turn it into an ordinary error.
    try {
      outcome = fn();
    } catch (const std::exception& e) {
      outcome = fail(DaemonError::io_text(fmt::format("task panicked: {}", e.what())));
    } catch (...) {
      outcome = fail(DaemonError::io_text("task panicked: unknown exception"));
    }
    std::lock_guard lock(state->mutex);
    // Both fields change under one lock: whoever sees `done` also finds the outcome filled.
    state->tasks[id].done = true;
    state->tasks[id].outcome = std::move(outcome);
    state->changed.notify_all();
  });
  return id;
}

TaskGroup::Id TaskGroup::wait_any(const std::vector<Id>& watched, const std::function<bool(Id)>& counts) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::unique_lock lock(state_->mutex);
  for (;;) {
    std::vector<Id> ready;
    for (Id id : watched) {
      if (!state_->tasks[id].done) continue;
      // The mutex is not recursive, so it is released while the caller's function runs; that
      // function may then call done() or outcome().
      lock.unlock();
      const bool accepted = !counts || counts(id);
      lock.lock();
      if (accepted) ready.push_back(id);
    }
    if (!ready.empty()) return ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
    state_->changed.wait(lock);
  }
}

bool TaskGroup::done(Id id) const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks[id].done;
}

Result<void> TaskGroup::outcome(Id id) const {
  std::lock_guard lock(state_->mutex);
  // The task must have ended: until then the optional is empty and must not be dereferenced.
  return *state_->tasks[id].outcome;
}

const std::string& TaskGroup::name(Id id) const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks[id].name;
}

std::vector<std::string> TaskGroup::join_all(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(state_->mutex);
    // Returns early once every task is done, and at once when there are none. The lock's scope
    // ends before the loop below, because done() and name() take the same mutex.
    state_->changed.wait_until(lock, deadline, [&] {
      for (const auto& t : state_->tasks) {
        if (!t.done) return false;
      }
      return true;
    });
  }
  std::vector<std::string> running;
  for (Id id = 0; id < threads_.size(); ++id) {
    // A thread joined by an earlier call is skipped.
    if (!threads_[id].joinable()) continue;
    if (done(id)) {
      threads_[id].join();
    } else {
      running.push_back(name(id));
    }
  }
  return running;
}

Supervision supervise(TaskGroup& tasks, const ServingTasks& serving, const ShutdownSender& shutdown,
                      const std::atomic<bool>& signalled, std::chrono::milliseconds grace) {
  // The waiter ending without a signal (a shutdown asked for over HTTP)
  // does not count: the server's own end reports that.
  const auto ended = tasks.wait_any({serving.termination, serving.http, serving.git, serving.file, serving.branch},
                                    [&](TaskGroup::Id id) { return id != serving.termination || signalled.load(); });
  // Read before send_shutdown() below, so it reflects a request made by others and not this
  // function's own.
  const bool requested = signalled.load() || shutdown.is_set();

  Supervision out;
  if (ended == serving.termination) {
    spdlog::info("termination signal received");
  } else {
    const auto message = fmt::format("{} exited before shutdown signal", tasks.name(ended));
    spdlog::warn("{} result={}", message, outcome_debug(tasks.outcome(ended)));
    // A serving task that ends on its own is a failure, so a supervisor that
    // restarts on failure restarts the daemon.
    if (!requested) {
      out.result = fail(ended == serving.http ? DaemonError::http(message) : DaemonError::sensor(message));
    }
  }

  // Every task sees the signal: the HTTP server finishes the requests in
  // flight, the file consumers drain their queues, the repairs stop between
  // batches.
  shutdown.send_shutdown();
  // One deadline covers all tasks together: with a grace of 10 s, a task that takes 9 s leaves 1 s
  // for the rest.
  out.still_running = tasks.join_all(std::chrono::steady_clock::now() + grace);
  if (!out.still_running.empty()) {
    spdlog::warn("tasks still running after the shutdown grace; ending without them tasks={}",
                 fmt::join(out.still_running, ", "));
  }
  spdlog::info("daemon shutdown complete");
  return out;
}

}  // namespace dadid::daemon::runtime
