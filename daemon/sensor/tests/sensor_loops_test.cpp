/*
 * Runs the Git, branch and file sensor loops on real threads and checks which events reach the
 * ingest step, in what order, and how the loops end. The loops take their watched sensors by move
 * and hand events to RecordingIngest, whose answer decides whether a watermark moves on. Most
 * tests keep a LoopThread in an inner scope: leaving it sends shutdown and joins, so the checks
 * after it see a finished loop. The log capture and the ingest recorder are declared outside that
 * scope because the thread uses them until it is joined. Fixed sleeps give a loop time for further
 * polls that should bring nothing new.
 */
#include "daemon/sensor/sensor_loops.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "sensor_test_util.hpp"

namespace dadid::daemon::sensor {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::TempDir;
using namespace testutil;

GitSensor git_sensor(const fs::path& dir) { return GitSensor::create(dir, dir.filename().string()).value(); }

std::vector<std::string> accepted_commits(const RecordingIngest& ingest) {
  std::vector<std::string> out;
  for (const auto& e : ingest.accepted()) out.push_back(e.commit.value_or(""));
  return out;
}

// Runs a loop on a thread of its own until the test sends shutdown.
class LoopThread {
 public:
  // The receiver is subscribed on the new thread, and the body has to return once shutdown is
  // signalled, or stop() would wait for ever.
  template <class F>
  explicit LoopThread(F body) : thread_([this, body = std::move(body)] { body(sender_.subscribe()); }) {}
  // Also runs when an ASSERT leaves the test early; destroying a std::thread that is still
  // joinable would end the whole process.
  ~LoopThread() { stop(); }
  void stop() {
    sender_.send_shutdown();
    // After a first stop() the thread is no longer joinable, so the destructor's second call does
    // not join again.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before thread_, since members are built in this order and the new thread uses sender_
  // at once.
  ShutdownSender sender_;
  std::thread thread_;
};

TEST(SensorLoops, EachGitSensorKeepsItsOwnSchedule) {
  TempDir tmp;
  // Repositories that vanish after their sensor is built fail every poll, and
  // each failure is one line naming its path: a count of polls.
  for (const char* name : {"fast", "slow"}) {
    init_repo(tmp / name);
    commit_file(tmp / name, "a", "1", "one");
  }
  std::vector<WatchedSensor> sensors;
  sensors.push_back({git_sensor(tmp / "fast"), std::nullopt, 1s});
  sensors.push_back({git_sensor(tmp / "slow"), std::nullopt, 3s});
  fs::remove_all(tmp / "fast");
  fs::remove_all(tmp / "slow");
  LogCapture log;
  RecordingIngest ingest;
  {
    LoopThread loop([&](ShutdownReceiver rx) { run_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    // Ends halfway between two ticks, so small delays do not change the number of polls.
    std::this_thread::sleep_for(3500ms);
  }
  const std::string failed = "sensor poll failed; will retry next tick";
  const auto fast = log.matching({"warn", failed, (tmp / "fast").string()}).size();
  const auto slow = log.matching({"warn", failed, (tmp / "slow").string()}).size();
  // The bounds tell the schedules apart: if both sensors ran every second, slow would reach about
  // 4 polls and break its limit of 2; if both ran every three seconds, fast would get 2 and miss
  // its minimum of 3.
  EXPECT_GE(fast, 3u) << "polled at about 0, 1, 2 and 3 seconds";
  EXPECT_LE(fast, 5u);
  EXPECT_GE(slow, 1u);
  EXPECT_LE(slow, 2u) << "polled at about 0 and 3 seconds";
  EXPECT_EQ(log.matching({"info sensor loop starting count=2"}).size(), 1u);
  EXPECT_EQ(log.matching({"info sensor loop exiting"}).size(), 1u);
  EXPECT_TRUE(ingest.offered().empty());
}

TEST(SensorLoops, AFailedIngestStopsTheBatchAndTheNextPollRetriesIt) {
  TempDir tmp;
  init_repo(tmp.path());
  const auto base = commit_file(tmp.path(), "a", "0", "base");
  const auto c1 = commit_file(tmp.path(), "a", "1", "one");
  const auto c2 = commit_file(tmp.path(), "a", "2", "two");
  const auto c3 = commit_file(tmp.path(), "a", "3", "three");
  RecordingIngest ingest;
  ingest.fail_once("evt_git_" + c2);
  LogCapture log;
  {
    std::vector<WatchedSensor> sensors;
    // Starting at base keeps that commit out of the reports, so the three later ones are all that
    // is offered.
    sensors.push_back({git_sensor(tmp.path()), base, 1s});
    LoopThread loop([&](ShutdownReceiver rx) { run_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    // The first poll stores c1, is refused on c2 and stops there with the watermark at c1. The
    // next poll, about a second later, starts again at c2 and goes on to c3, which makes three.
    ASSERT_TRUE(ingest.wait_accepted(3));
    std::this_thread::sleep_for(1200ms);  // one more poll finds nothing new
  }
  EXPECT_EQ(accepted_commits(ingest), (std::vector<std::string>{c1, c2, c3}));
  EXPECT_EQ(ingest.offered(),
            (std::vector<std::string>{"evt_git_" + c1, "evt_git_" + c2, "evt_git_" + c2, "evt_git_" + c3}))
      << "the third waited for the second instead of passing it";
  EXPECT_EQ(log.matching({"error", "pipeline rejected sensor event", "event_id=evt_git_" + c2,
                          "database error: insert event: database is locked"})
                .size(),
            1u);
}

TEST(SensorLoops, ADuplicateAdvancesTheWatermark) {
  TempDir tmp;
  init_repo(tmp.path());
  const auto base = commit_file(tmp.path(), "a", "0", "base");
  const auto c1 = commit_file(tmp.path(), "a", "1", "one");
  const auto c2 = commit_file(tmp.path(), "a", "2", "two");
  RecordingIngest ingest;
  // Marks the id as stored without adding it to the accepted list, as if an earlier run had
  // ingested it. The loop offers c1, gets the duplicate error and still goes on to c2, so one
  // accepted event is enough to wait for.
  ingest.already_stored("evt_git_" + c1);
  LogCapture log;
  {
    std::vector<WatchedSensor> sensors;
    sensors.push_back({git_sensor(tmp.path()), base, 1s});
    LoopThread loop([&](ShutdownReceiver rx) { run_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    ASSERT_TRUE(ingest.wait_accepted(1));
    std::this_thread::sleep_for(1300ms);  // a second poll
  }
  EXPECT_EQ(accepted_commits(ingest), std::vector<std::string>{c2});
  EXPECT_EQ(ingest.offered(), (std::vector<std::string>{"evt_git_" + c1, "evt_git_" + c2}))
      << "the second poll started above both";
  // A single line also shows that c1 was not offered again; it is logged at debug level, which
  // LogCapture switches on.
  EXPECT_EQ(log.matching({"debug", "event already ingested; watermark advances", "event_id=evt_git_" + c1}).size(), 1u);
}

// Side branches forked from the main line and merged back, with committer
// times that jump around (clock skew between machines): a newest-first walk
// by time then yields ancestors before their descendants.
int merge_heavy_history(const fs::path& dir) {
  FastImport fi;
  int total = 0;
  int tip = fi.commit("refs/heads/main", {.message = "root", .files = {{"root.txt", "r"}}, .when = 1'700'000'000});
  ++total;
  std::int64_t clock = 1'700'000'000;
  // Each round adds four side commits, one main commit and a merge, so the total is 1 + 180 * 6 =
  // 1081.
  for (int round = 0; round < 180; ++round) {
    int side = tip;
    for (int k = 0; k < 4; ++k) {
      clock += 60;
      // The remainder is 0 to 10, so the skew runs from -5 to +5 hours. In round 0 the four side
      // commits get -5, -3, -1 and +1 hours, while the clock itself moves on just 60 seconds per
      // commit. The formula is fixed, so each run builds the same times.
      const std::int64_t skew = ((round * 7 + k * 13) % 11 - 5) * 3600;
      side = fi.commit("refs/heads/side", {.message = fmt::format("side {} {}", round, k),
                                           .files = {{fmt::format("side/{}.txt", round % 9), std::to_string(k)}},
                                           .from = side,
                                           .when = clock + skew});
      ++total;
    }
    clock += 60;
    // Names its parent so that both branches fork from the last merge; its time lies up to 8 hours
    // behind the clock.
    const int main_work = fi.commit("refs/heads/main", {.message = fmt::format("main {}", round),
                                                        .files = {{fmt::format("main/{}.txt", round % 7), "m"}},
                                                        .from = tip,
                                                        .when = clock - ((round % 5) * 7200)});
    clock += 60;
    // The main commit is the first parent and the side tip the second. fast-import records the
    // extra parent without merging its files, so the merge keeps the tree of the main commit.
    tip = fi.commit("refs/heads/main", {.message = fmt::format("merge {}", round), .from = main_work,
                                        .merges = {side}, .when = clock});
    total += 2;
  }
  fi.run(dir);
  return total;
}

TEST(SensorLoops, PagedCatchUpOverMergesReportsEveryCommitOnce) {
  TempDir tmp;
  init_repo(tmp.path());
  const int total = merge_heavy_history(tmp.path());
  // The history has to be larger than one page of 1,000 or no paging takes place; fewer than 167
  // rounds would not be enough. The first 166 rounds end at commit 997, so in a parents-first
  // order the 1,000th lies inside a round, before its merge joins the two branches.
  ASSERT_GT(total, 1000);
  // Counting from HEAD confirms that the side commits are reachable through the merges and so can
  // be reported.
  ASSERT_EQ(std::stoi(trimmed(git(tmp.path(), {"rev-list", "--count", "HEAD"}))), total);
  RecordingIngest ingest;
  {
    std::vector<WatchedSensor> sensors;
    sensors.push_back({git_sensor(tmp.path()), std::nullopt, 1s});
    LoopThread loop([&](ShutdownReceiver rx) { run_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    ASSERT_TRUE(ingest.wait_accepted(static_cast<std::size_t>(total)))
        << "accepted " << ingest.accepted().size() << " of " << total;
  }
  const auto accepted = accepted_commits(ingest);
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()).size(), accepted.size()) << "no commit twice";
  // Every commit is reported after its parents.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < accepted.size(); ++i) position[accepted[i]] = i;
  // Prints a commit and then its parents on each line. The root has none, so the inner loop below
  // does not run for it.
  std::string parents = git(tmp.path(), {"rev-list", "--parents", "HEAD"});
  std::istringstream lines(parents);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string commit;
    words >> commit;
    ASSERT_TRUE(position.contains(commit)) << commit << " was never reported";
    for (std::string parent; words >> parent;) EXPECT_LT(position.at(parent), position.at(commit));
  }
}

TEST(SensorLoops, BranchLoopReportsAChangeOnce) {
  TempDir tmp;
  init_repo(tmp.path());
  commit_file(tmp.path(), "a", "1", "one");
  RecordingIngest ingest;
  ingest.fail_once("never-matches");
  LogCapture log;
  {
    std::vector<WatchedBranchSensor> sensors;
    sensors.push_back({BranchStateSensor::create(tmp.path(), "b").value(), std::nullopt, 1s});
    LoopThread loop([&](ShutdownReceiver rx) { run_branch_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    // Well short of the 1 s interval, so the checkout falls between the first read and the second.
    std::this_thread::sleep_for(300ms);  // the first read sets the reference state
    git(tmp.path(), {"checkout", "-q", "-b", "feature"});
    ASSERT_TRUE(ingest.wait_accepted(1));
    // Leaves time for another read of the unchanged branch, which must not report the switch
    // again.
    std::this_thread::sleep_for(1200ms);
  }
  ASSERT_EQ(ingest.accepted().size(), 1u);
  EXPECT_EQ(ingest.accepted()[0].summary, "branch state changed: main \u2192 feature");
  EXPECT_EQ(log.matching({"info branch-sensor loop starting count=1"}).size(), 1u);
  EXPECT_EQ(log.matching({"info branch-sensor loop exiting"}).size(), 1u);
}

TEST(SensorLoops, FileLoopIngestsThroughItsConsumer) {
  TempDir tmp;
  RecordingIngest ingest;
  LogCapture log;
  {
    std::vector<WatchedFileSensor> sensors;
    sensors.push_back({FileSensor::create(tmp.path(), "files").value()});
    LoopThread loop([&](ShutdownReceiver rx) { run_file_sensor_loop(std::move(sensors), ingest.fn(), rx); });
    // A write made before the loop is listening may go unnoticed, so the file is rewritten with
    // new content until an event arrives, for at most 50 * 400 ms = 20 s.
    for (int i = 0; i < 50 && ingest.accepted().empty(); ++i) {
      testing::write_file(tmp / "seen.txt", std::to_string(i));
      ingest.wait_accepted(1, 400ms);
    }
  }
  ASSERT_FALSE(ingest.accepted().empty());
  // Repeated writes may bring more events, so just the first is checked.
  EXPECT_EQ(ingest.accepted()[0].changed_paths, std::vector<std::string>{"seen.txt"});
  EXPECT_EQ(log.matching({"info file-sensor loop exiting"}).size(), 1u);
}

TEST(SensorLoops, ShutdownEndsEveryLoopAlsoWhileNothingIsDue) {
  TempDir tmp;
  init_repo(tmp.path());
  commit_file(tmp.path(), "a", "1", "one");
  RecordingIngest ingest;
  // The first pass runs the loops with no sensors at all; they must still wait for shutdown and
  // log their exit.
  for (bool with_sensors : {false, true}) {
    LogCapture log;
    ShutdownSender sender;
    std::vector<std::thread> loops;
    std::vector<WatchedSensor> git_sensors;
    std::vector<WatchedBranchSensor> branch_sensors;
    std::vector<WatchedFileSensor> file_sensors;
    if (with_sensors) {
      // Polled once at start, then not due for an hour.
      git_sensors.push_back({git_sensor(tmp.path()), rev_parse(tmp.path(), "HEAD"), 1h});
      // With no earlier state the first read just sets the reference and reports nothing. The Git
      // sensor likewise starts at HEAD, which is why nothing may have been offered by the end.
      branch_sensors.push_back({BranchStateSensor::create(tmp.path(), "b").value(), std::nullopt, 1h});
      file_sensors.push_back({FileSensor::create(tmp.path(), "f").value()});
    }
    // The capture subscribes on the test thread, so the receiver exists before the loop starts and
    // before shutdown is sent.
    loops.emplace_back([&, rx = sender.subscribe()] { run_sensor_loop(std::move(git_sensors), ingest.fn(), rx); });
    loops.emplace_back([&, rx = sender.subscribe()] { run_branch_sensor_loop(std::move(branch_sensors), ingest.fn(), rx); });
    loops.emplace_back([&, rx = sender.subscribe()] { run_file_sensor_loop(std::move(file_sensors), ingest.fn(), rx); });
    // Lets the loops finish their first polls, so that shutdown reaches them while they wait. A
    // loop that slept through its interval would hold up join() for an hour.
    std::this_thread::sleep_for(200ms);
    sender.send_shutdown();
    for (auto& t : loops) t.join();
    for (const char* line : {"sensor loop exiting", "branch-sensor loop exiting", "file-sensor loop exiting"}) {
      // The level in front matters: "sensor loop exiting" alone is also part of the branch and
      // file lines.
      EXPECT_EQ(log.matching({std::string("info ") + line}).size(), 1u) << line << (with_sensors ? " with sensors" : " without");
    }
  }
  EXPECT_TRUE(ingest.offered().empty());
}

TEST(SensorLoops, AGoneSenderEndsTheLoopsToo) {
  // Held in an optional so that it can be destroyed while the loops are still running.
  std::optional<ShutdownSender> sender(std::in_place);
  auto rx = sender->subscribe();
  RecordingIngest ingest;
  std::thread git_loop([&] { run_sensor_loop({}, ingest.fn(), rx); });
  std::thread file_loop([&] { run_file_sensor_loop({}, ingest.fn(), rx); });
  std::this_thread::sleep_for(100ms);
  sender.reset();
  git_loop.join();
  file_loop.join();
  // The loops ended although shutdown was never signalled: a gone sender is enough by itself.
  EXPECT_FALSE(rx.is_set());
}

TEST(SensorLoops, FirstRunWatermarkIsHeadOrNothingOnAnEmptyRepository) {
  TempDir tmp;
  init_repo(tmp.path());
  auto sensor = git_sensor(tmp.path());
  {
    LogCapture log;
    // An unborn HEAD is logged and becomes an empty watermark, with which a later poll reports the
    // history from its first commit.
    EXPECT_EQ(first_run_watermark(sensor, tmp.path().string()), std::nullopt);
    EXPECT_EQ(log.matching({"info", "repo has no HEAD yet (unborn?); capturing from its first commit",
                            "repo=" + tmp.path().string(), "error=sensor error: head_commit: "})
                  .size(),
              1u);
  }
  const auto head = commit_file(tmp.path(), "a", "1", "one");
  // The same sensor sees the new commit. A repository that already has commits starts at HEAD, so
  // its older history is not reported.
  EXPECT_EQ(first_run_watermark(sensor, tmp.path().string()), head);
}

TEST(SensorLoops, AdvanceWatermark) {
  LogCapture log;
  // An empty result is a success. Both it and a duplicate mean that the event is stored, so the
  // watermark may pass it; other errors hold it back.
  EXPECT_TRUE(advance_watermark({}, "evt_1"));
  EXPECT_TRUE(advance_watermark(fail(DaemonError::duplicate("event id evt_2: exists")), "evt_2"));
  EXPECT_FALSE(advance_watermark(fail(DaemonError::database("insert event: disk full")), "evt_3"));
  EXPECT_FALSE(advance_watermark(fail(DaemonError::policy_rejected("no")), "evt_4"));
  EXPECT_EQ(log.matching({"evt_1"}).size(), 0u);
  EXPECT_EQ(log.matching({"debug", "event already ingested; watermark advances event_id=evt_2"}).size(), 1u);
  EXPECT_EQ(log.matching({"error", "pipeline rejected sensor event", "event_id=evt_3"}).size(), 1u);
}

}  // namespace
}  // namespace dadid::daemon::sensor
