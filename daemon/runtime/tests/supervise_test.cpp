// Supervision of the serving tasks: what ends the wait, what the daemon then
// returns, and that every task is joined (or named) at shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "daemon/runtime/tasks.hpp"
#include "daemon/sensor/tests/sensor_test_util.hpp"

namespace dadid::daemon::runtime {
namespace {

using namespace std::chrono_literals;
using sensor::testutil::LogCapture;

// Five serving tasks: the waiter and four that run until shutdown, except
// the one `early` names, which ends at once with `early_outcome`.
struct Harness {
  // The order of the members matters. They are destroyed in reverse, and the end of the TaskGroup
  // joins its tasks, so the shutdown sender and the flag are declared before it and outlive the
  // tasks that use them.
  ShutdownSender shutdown;
  std::atomic<bool> signalled{false};
  TaskGroup tasks;
  ServingTasks serving{};

  // With the default empty name no task ends early, and the empty function is never called.
  explicit Harness(const std::string& early = "", std::function<Result<void>()> early_fn = {}) {
    auto until_shutdown = [this, &early](const std::string& name, std::function<Result<void>()> fn) {
      if (name == early) return tasks.spawn(name, std::move(fn));
      // The subscription is made on the constructing thread, before the task exists, so it is in
      // place however late the task gets to run.
      return tasks.spawn(name, [rx = shutdown.subscribe()] {
        rx.wait();
        return Result<void>{};
      });
    };
    serving.termination = tasks.spawn("termination waiter", [this, rx = shutdown.subscribe()] {
      // This waiter never sets signalled: it plays a daemon that gets no signal. The 30 second
      // limit lets it end even if a test never sends the shutdown.
      rx.wait_for(30s);
      return Result<void>{};
    });
    serving.http = until_shutdown("http server", early_fn);
    serving.git = until_shutdown("sensor loop", early_fn);
    serving.file = until_shutdown("file-sensor loop", early_fn);
    serving.branch = until_shutdown("branch-sensor loop", early_fn);
  }
};

TEST(Supervise, EarlyEndOfAServingTaskIsAnErrorNamingIt) {
  // The returned error names just the task and its kind, while the warning also carries how the
  // task ended, so the two texts are checked separately.
  struct Case {
    std::string task;
    std::function<Result<void>()> fn;
    std::string error;
    std::string warning;
  };
  // One task returns success, one an error and one throws. All three must come out as an error,
  // success included, since a serving task is meant to last until shutdown. The http server maps
  // to an http error, the loops to a sensor error.
  const std::vector<Case> cases = {
      {"sensor loop", [] { return Result<void>{}; }, "sensor error: sensor loop exited before shutdown signal",
       "sensor loop exited before shutdown signal result=Ok(())"},
      {"http server", [] { return Result<void>(fail(DaemonError::http("serve: broken"))); },
       "http error: http server exited before shutdown signal",
       "http server exited before shutdown signal result=Err(Http(\"serve: broken\"))"},
      {"branch-sensor loop", []() -> Result<void> { throw std::runtime_error("boom"); },
       "sensor error: branch-sensor loop exited before shutdown signal", "task panicked: boom"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Harness h(c.task, c.fn);
    auto out = supervise(h.tasks, h.serving, h.shutdown, h.signalled, 5s);
    ASSERT_FALSE(out.result.has_value()) << c.task;
    EXPECT_EQ(out.result.error().display(), c.error);
    EXPECT_TRUE(out.still_running.empty());
    EXPECT_EQ(logs.matching({"warning", c.warning}).size(), 1u) << c.task;
    EXPECT_EQ(logs.matching({"daemon shutdown complete"}).size(), 1u);
    // Every other task saw the signal and was joined.
    for (auto id : {h.serving.http, h.serving.git, h.serving.file, h.serving.branch}) EXPECT_TRUE(h.tasks.done(id));
  }
}

TEST(Supervise, ASignalIsACleanShutdown) {
  LogCapture logs;
  ShutdownSender shutdown;
  std::atomic<bool> signalled{false};
  TaskGroup tasks;
  ServingTasks serving{};
  serving.termination = tasks.spawn("termination waiter", [&] {
    std::this_thread::sleep_for(50ms);
    // Set before the waiter returns, so that by the time its end is noticed the flag already tells
    // a real signal from an early exit.
    signalled = true;
    return Result<void>{};
  });
  // A worker that needs a moment after the signal is waited for.
  std::atomic<bool> drained{false};
  // This task is in the group but not among the serving ones, so it shows that the final join
  // covers the whole group. Its 100 ms of work fits well within the 5 second grace.
  tasks.spawn("retention loop", [&, rx = shutdown.subscribe()] {
    rx.wait();
    std::this_thread::sleep_for(100ms);
    drained = true;
    return Result<void>{};
  });
  // Iterating over pointers lets the loop store each new id in serving.
  for (auto* id : {&serving.http, &serving.git, &serving.file, &serving.branch}) {
    *id = tasks.spawn("loop", [rx = shutdown.subscribe()] {
      rx.wait();
      return Result<void>{};
    });
  }
  auto out = supervise(tasks, serving, shutdown, signalled, 5s);
  EXPECT_TRUE(out.result.has_value());
  EXPECT_TRUE(drained);
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(logs.matching({"info termination signal received"}).size(), 1u);
  EXPECT_TRUE(logs.matching({"exited before shutdown signal"}).empty());
}

TEST(Supervise, AShutdownAskedForOverHttpReturnsSuccess) {
  Harness h;
  // Sent before supervise() is called, with signalled left false: a shutdown already under way
  // must count as a clean end and not as tasks leaving early.
  h.shutdown.send_shutdown();  // what POST /shutdown does
  auto out = supervise(h.tasks, h.serving, h.shutdown, h.signalled, 5s);
  EXPECT_TRUE(out.result.has_value());
}

TEST(Supervise, ATaskOutlivingTheGraceIsNamed) {
  LogCapture logs;
  // Declared before the group, whose destructor joins the task after it.
  std::atomic<bool> release{false};
  Harness h;
  // Deaf to the shutdown on purpose; only release ends it, so it is sure to outlast the 100 ms
  // grace.
  h.tasks.spawn("stuck task", [&] {
    while (!release) std::this_thread::sleep_for(5ms);
    return Result<void>{};
  });
  h.signalled = true;
  h.shutdown.send_shutdown();
  auto out = supervise(h.tasks, h.serving, h.shutdown, h.signalled, 100ms);
  // Running out of grace does not turn the result into an error; the task is reported by name
  // beside a success.
  EXPECT_TRUE(out.result.has_value());
  EXPECT_EQ(out.still_running, std::vector<std::string>{"stuck task"});
  EXPECT_EQ(logs.matching({"tasks still running after the shutdown grace", "stuck task"}).size(), 1u);
  // Without this the group's destructor would wait for the stuck task for ever and the test would
  // hang.
  release = true;
}

TEST(TaskGroup, ItsEndWaitsForEveryTask) {
  std::atomic<bool> finished{false};
  {
    TaskGroup tasks;
    // The flag lives outside the block, so it can be read after the group's end; it is true only
    // if that end waited the 50 ms out.
    tasks.spawn("slow", [&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
      return Result<void>{};
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace dadid::daemon::runtime
