// The worker task: disabled, stuck jobs, and shutdown while a provider never
// answers.

#include <chrono>
#include <thread>

#include "scoring_fixture.hpp"

namespace dadid::daemon::scoring_worker::testing {
namespace {

using namespace std::chrono_literals;

class Worker : public ScoringFixture {
 protected:
  // Polls until `done` holds (a generous bound: this waits on other threads).
  template <class F>
  bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, in case the condition came true during the final sleep.
    return done();
  }
  // Leaves every queued job in "processing" with one attempt counted, as a daemon that died in the
  // middle of a pass would.
  void claim_all() {
    while (stores().queue.claim_next(kNow).value()) {
    }
  }
};

TEST_F(Worker, DisabledLogsOnceAndTouchesNothing) {
  add_scorable("a");
  claim_all();
  LogCapture logs;
  ShutdownSender shutdown;
  run_scoring_worker(context(config::ScoringConfig{}), shutdown.subscribe());
  EXPECT_EQ(logs.with("automatic scoring disabled; worker not running").size(), 1u);
  // Still "processing": a disabled worker does not even requeue stuck jobs.
  EXPECT_EQ(jobs(), std::vector<std::string>{"a|processing|1|0|NULL"});
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Worker, StuckJobsAreRequeuedOnceAndCountedInTheLog) {
  ASSERT_TRUE(keys_->remove());  // no pass claims anything
  add_scorable("a");
  add_scorable("b");
  claim_all();
  LogCapture logs;
  for (int run = 0; run < 2; ++run) {
    ShutdownSender shutdown;
    std::thread worker([&] { run_scoring_worker(context(), shutdown.subscribe()); });
    // The capture spans both runs, so the first waits for one start line and the second for two.
    ASSERT_TRUE(eventually([&] { return logs.with("scoring worker starting").size() == run + 1u; }));
    shutdown.send_shutdown();
    worker.join();
  }
  // The second start found nothing stuck and said nothing about it.
  EXPECT_EQ(logs.with("requeued scoring jobs interrupted by a restart").size(), 1u);
  EXPECT_EQ(logs.with("requeued scoring jobs interrupted by a restart rows=2").size(), 1u);
  EXPECT_EQ(logs.with("scoring worker starting poll_interval_secs=1").size(), 2u);
  EXPECT_EQ(logs.with("scoring worker stopped").size(), 2u);
  // Requeuing changes the state but keeps the attempt that claim_all counted.
  EXPECT_EQ(jobs(), (std::vector<std::string>{"a|queued|1|0|NULL", "b|queued|1|0|NULL"}));
}

TEST_F(Worker, ShutdownCutsOffARequestThatNeverAnswersAndTheNextStartRequeues) {
  respond_with([](const RecordedRequest&) {
    MockResponse r;
    r.no_answer = true;
    return r;
  });
  add_scorable("a");
  LogCapture logs;
  {
    ShutdownSender shutdown;
    std::thread worker([&] { run_scoring_worker(context(), shutdown.subscribe()); });
    // Both requests arrive although neither is answered, so two are in flight when the shutdown is
    // sent.
    ASSERT_TRUE(eventually([&] { return server_.requests().size() == 2; }));
    const auto asked = std::chrono::steady_clock::now();
    shutdown.send_shutdown();
    worker.join();
    // The provider time-out is 90 s; the cancel token ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  // The job is left as claimed; the requeue at the next start is what picks it up.
  EXPECT_EQ(jobs(), std::vector<std::string>{"a|processing|1|0|NULL"});
  // Requests that were cut off are not counted as calls.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(events(), std::vector<std::string>{"a:judging"});
  EXPECT_TRUE(logs.with("warning").empty()) << ::testing::PrintToString(logs.lines());

  // A new daemon (a new client) requeues the job and scores it.
  api_ = make_api();
  // Replaces the responder that never answers while no worker is running.
  answer(scores_for_all(), verdicts_json());
  ShutdownSender shutdown;
  std::thread worker([&] { run_scoring_worker(context(), shutdown.subscribe()); });
  // A finished pass sets the attempts back to 0, though this job had been claimed before.
  ASSERT_TRUE(eventually([&] { return jobs() == std::vector<std::string>{"a|scored|0|0|NULL"}; }));
  shutdown.send_shutdown();
  worker.join();
  EXPECT_EQ(logs.with("requeued scoring jobs interrupted by a restart rows=1").size(), 1u);
  // The first "a:judging" was drained above, so both of these come from the second run.
  EXPECT_EQ(events(), (std::vector<std::string>{"a:judging", "a:judged"}));
  // Two calls, both from the pass that finished; the two cut off earlier add nothing.
  EXPECT_EQ(calls(), std::vector<std::string>{"2026-03-04|2"});
}

}  // namespace
}  // namespace dadid::daemon::scoring_worker::testing
