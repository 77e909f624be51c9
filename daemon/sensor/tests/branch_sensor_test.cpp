/*
 * Checks the branch sensor against a real repository that is made anew for each test and changed
 * with git commands. Most tests take a state, alter the checkout and inspect the event built from
 * the difference. The last one uses hand-made states and a fixed time to check ids and fields,
 * then damages the repository to check the errors.
 */
#include "daemon/sensor/branch_sensor.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "sensor_test_util.hpp"

namespace dadid::daemon::sensor {
namespace {

using protocol::MetadataValue;
using testing::git;
using testing::TempDir;
using namespace testutil;

// Each test begins on branch main with one commit, no upstream and the instance id rid_X; the
// expected summaries, ids and metadata depend on this.
class BranchSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(tmp_.path());
    commit_file(tmp_.path(), "a.txt", "1", "one");
    auto s = BranchStateSensor::create(tmp_.path(), "checkout");
    // A fatal failure here also keeps the test body from running, so no test meets an empty
    // sensor_.
    ASSERT_TRUE(s) << s.error().display();
    sensor_.emplace(std::move(*s).with_instance_id("rid_X"));
  }

  // The event for the change since `previous`, or nothing.
  std::optional<protocol::DadidEvent> change_since(const std::optional<BranchState>& previous) {
    auto r = sensor_->state_change_since(previous);
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. A
    // failed call therefore goes on and yields nothing.
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->first : std::nullopt;
  }

  BranchState now() { return sensor_->current_state().value(); }

  // Declared before the sensor, so the folder is removed only after the sensor has been destroyed.
  TempDir tmp_;
  std::optional<BranchStateSensor> sensor_;
};

TEST_F(BranchSensorTest, FirstCallReportsNothingAndDescribesTheCheckout) {
  auto r = sensor_->state_change_since(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);
  // The state comes back even without an event, so the caller has something to compare with next
  // time.
  EXPECT_EQ(r->second, (BranchState{"main", std::nullopt}));
  EXPECT_FALSE(change_since(r->second)) << "same state, no event";
}

TEST_F(BranchSensorTest, SwitchingBranchesIsOneManualEvent) {
  const auto before = now();
  git(tmp_.path(), {"checkout", "-q", "-b", "feature"});
  auto ev = change_since(before);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, protocol::DadidEventKind::kManual);
  EXPECT_EQ(ev->summary, "branch state changed: main \u2192 feature");
  EXPECT_EQ(ev->branch, "feature");
  EXPECT_EQ(ev->repo, "checkout");
  EXPECT_EQ(ev->workspace_root, tmp_.path().string());
  EXPECT_EQ(ev->occurred_at, ev->observed_at);
  EXPECT_FALSE(ev->commit);
  EXPECT_TRUE(ev->changed_paths.empty());
  // Neither side has an upstream, and the map then has no upstream keys at all, not keys with
  // empty values.
  EXPECT_EQ(ev->metadata, (std::map<std::string, MetadataValue>{{"repo_instance_id", {"rid_X"}},
                                                                  {"previousBranch", {"main"}},
                                                                  {"currentBranch", {"feature"}}}));
  // The id depends on the event's own time, so the test rebuilds it from occurred_at.
  EXPECT_EQ(ev->id, branch_event_id("rid_X", ev->occurred_at));
}

TEST_F(BranchSensorTest, UpstreamNeedsBothKeys) {
  const auto before = now();
  git(tmp_.path(), {"config", "branch.main.remote", "origin"});
  // The same `before` serves both comparisons: the caller supplies the earlier state, so this call
  // does not use up the later change.
  EXPECT_FALSE(change_since(before)) << "a remote without a merge key is no upstream";
  git(tmp_.path(), {"config", "branch.main.merge", "refs/heads/main"});
  auto ev = change_since(before);
  ASSERT_TRUE(ev);
  // The branch name is the same on both sides; the upstream alone makes this a change. The remote
  // origin and the merge key refs/heads/main combine to origin/main.
  EXPECT_EQ(ev->summary, "branch state changed: main \u2192 main (upstream origin/main)");
  EXPECT_EQ(ev->metadata.at("currentUpstream"), MetadataValue{"origin/main"});
  EXPECT_FALSE(ev->metadata.contains("previousUpstream"));
  EXPECT_EQ(now(), (BranchState{"main", "origin/main"}));
}

TEST_F(BranchSensorTest, DetachedHeadAndUnbornBranchReadAsHead) {
  const auto before = now();
  git(tmp_.path(), {"checkout", "-q", "--detach"});
  auto ev = change_since(before);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->summary, "branch state changed: main \u2192 HEAD");
  EXPECT_EQ(ev->metadata.at("currentBranch"), MetadataValue{"HEAD"});

  // An orphan branch has no commit yet, so its name fresh does not appear as the branch.
  git(tmp_.path(), {"checkout", "-q", "--orphan", "fresh"});
  EXPECT_EQ(now().branch, "HEAD");
}

TEST_F(BranchSensorTest, EventIdsAndOpenFailures) {
  // The dashes, colons and the dot of the time each become an underscore.
  EXPECT_EQ(branch_event_id("X", "2025-03-01T12:00:00.123Z"), "evt_branch_X_2025_03_01T12_00_00_123Z");
  EXPECT_NE(branch_event_id("rid_a", "2025-03-01T12:00:00.123Z"), branch_event_id("rid_b", "2025-03-01T12:00:00.123Z"));

  // Without an instance id the repository label prefixes the id.
  auto plain = BranchStateSensor::create(tmp_.path(), "label").value();
  auto ev = build_branch_event(plain, {"main", "origin/main"}, {"dev", std::nullopt}, "2025-03-01T12:00:00.123Z");
  EXPECT_EQ(ev.id, "evt_branch_label_2025_03_01T12_00_00_123Z");
  EXPECT_EQ(ev.summary, "branch state changed: main (upstream origin/main) \u2192 dev");
  // Only the old branch had an upstream, so currentUpstream is absent, as is repo_instance_id for
  // a sensor without one.
  EXPECT_EQ(ev.metadata, (std::map<std::string, MetadataValue>{{"previousBranch", {"main"}},
                                                                 {"currentBranch", {"dev"}},
                                                                 {"previousUpstream", {"origin/main"}}}));

  // This folder lies inside the repository at tmp_, so the failure also shows that the sensor does
  // not search parent folders.
  fs::create_directories(tmp_ / "plain");
  auto bad = BranchStateSensor::create(tmp_ / "plain", "plain");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("sensor error: open repo at " + (tmp_ / "plain").string() + ": "));
  // The sensor was created while the repository existed. The error shows that current_state opens
  // it again on each call and keeps no handle from creation.
  fs::remove_all(tmp_ / ".git");
  auto gone = sensor_->current_state();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("sensor error: open repo: ")) << gone.error().display();
}

}  // namespace
}  // namespace dadid::daemon::sensor
