/*
 * Polls GitSensor on throwaway repositories and checks the events it returns: order, paging,
 * paths, summaries, branch names and failures. Histories come from commit_file, which runs git for
 * each commit, or from one FastImport stream where a test needs many commits or exact message
 * bytes. A poll takes the last reported commit as its watermark: nullopt asks for the whole
 * history, an id for what came after it. LogCapture sees just the lines logged during its life, so
 * it has to exist before the poll whose log is checked.
 */
#include "daemon/sensor/git_sensor.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/time/time.hpp"
#include "sensor_test_util.hpp"

namespace dadid::daemon::sensor {
namespace {

using protocol::DadidEventKind;
using protocol::MetadataValue;
using testing::git;
using testing::TempDir;
using namespace testutil;

// Uses EXPECT_TRUE because the ASSERT macros return void and cannot stand in a function that
// returns a value.
GitSensor sensor_at(const fs::path& dir, const std::string& label = "repo") {
  auto s = GitSensor::create(dir, label);
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

// An event without a commit becomes an empty string, so it shows up as a mismatch at its own
// position instead of shortening the list.
std::vector<std::string> commits_of(const PollOutcome& out) {
  std::vector<std::string> ids;
  for (const auto& e : out.events) ids.push_back(e.commit.value_or(""));
  return ids;
}

// rev-list output oldest first.
std::vector<std::string> history_oldest_first(const fs::path& dir) {
  std::vector<std::string> out;
  // --topo-order keeps children ahead of their parents whatever the commit times say; --reverse
  // then puts parents first, the order the sensor is expected to follow.
  std::string text = git(dir, {"rev-list", "--reverse", "--topo-order", "HEAD"});
  // Relies on rev-list ending its last line with a newline: for "a\nb\n" pos runs 0, 2, 4 and
  // stops without an empty entry. Were the last newline trimmed, npos + 1 would wrap to 0 and the
  // loop would start over.
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(GitSensor, ReportsEveryCommitOldestFirstWithoutAWatermark) {
  TempDir tmp;
  const auto dir = tmp / "checkout";
  init_repo(dir);
  const auto c1 = commit_file(dir, "docs/readme.md", "one", "first");
  const auto c2 = commit_file(dir, "a.txt", "two", "second");
  const auto c3 = commit_file(dir, "a.txt", "three", "third");
  auto out = sensor_at(dir, "checkout").poll(std::nullopt);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->resume_at);
  // ASSERT, because events[0] and events[2] are indexed below.
  ASSERT_EQ(commits_of(*out), (std::vector<std::string>{c1, c2, c3}));

  const auto& first = out->events[0];
  EXPECT_EQ(first.id, "evt_git_" + c1);
  EXPECT_EQ(first.kind, DadidEventKind::kGitCommit);
  // The root commit is compared with the empty tree.
  EXPECT_EQ(first.changed_paths, (std::vector<std::string>{"docs", "docs/readme.md"}));
  EXPECT_EQ(first.summary, "first");
  EXPECT_EQ(first.branch, "main");
  EXPECT_EQ(first.repo, "checkout");
  EXPECT_EQ(first.workspace_root, dir.string());
  EXPECT_FALSE(first.agent_session_id);
  EXPECT_TRUE(first.metadata.empty());
  // %ct is the committer time in Unix seconds, so occurred_at must come from the commit and not
  // from the time of the poll.
  const auto committed = std::stoll(trimmed(git(dir, {"log", "-1", "--format=%ct", c1})));
  EXPECT_EQ(first.occurred_at, time::unix_secs_to_rfc3339(committed));
  EXPECT_EQ(out->events[2].changed_paths, (std::vector<std::string>{"a.txt"}));
  for (const auto& e : out->events) EXPECT_EQ(e.observed_at, first.observed_at) << "one clock read per poll";
  EXPECT_TRUE(first.observed_at.ends_with("Z"));
}

TEST(GitSensor, WatermarkLimitsThePollAndInstanceIdShapesTheEvents) {
  TempDir tmp;
  init_repo(tmp.path());
  const auto c1 = commit_file(tmp.path(), "a", "1", "one");
  const auto c2 = commit_file(tmp.path(), "b", "2", "two");
  auto sensor = sensor_at(tmp.path()).with_instance_id("rid_0123");

  // A watermark already at HEAD is a success with nothing to report, not a lost watermark, so
  // resume_at stays empty too.
  auto at_head = sensor.poll(c2);
  ASSERT_TRUE(at_head);
  EXPECT_TRUE(at_head->events.empty());
  EXPECT_FALSE(at_head->resume_at);

  auto since = sensor.poll(c1);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->events.size(), 1u);
  // The instance id goes between the prefix and the commit, so the same commit seen in two
  // repositories with different instance ids gives two different event ids.
  EXPECT_EQ(since->events[0].id, "evt_git_rid_0123_" + c2);
  EXPECT_EQ(since->events[0].metadata, (std::map<std::string, MetadataValue>{{"repo_instance_id", {"rid_0123"}}}));
  EXPECT_EQ(sensor.head_commit_sha().value(), c2);
}

TEST(GitSensor, PagesALongHistoryOldestFirstAndLogsTheRemainder) {
  TempDir tmp;
  init_repo(tmp.path());
  linear_history(tmp.path(), 2500);
  const auto all = history_oldest_first(tmp.path());
  ASSERT_EQ(all.size(), 2500u);
  auto sensor = sensor_at(tmp.path(), "big");
  LogCapture log;

  // Plays the part of the sensor loop: each poll starts from the last commit of the page before
  // it.
  std::optional<std::string> watermark;
  std::vector<std::string> seen;
  std::vector<std::size_t> pages;
  for (int round = 0; round < 4; ++round) {
    auto out = sensor.poll(watermark);
    ASSERT_TRUE(out) << out.error().display();
    pages.push_back(out->events.size());
    for (const auto& e : out->events) seen.push_back(*e.commit);
    // The fourth page is empty; back() on an empty vector is undefined, and the watermark has to
    // stay at HEAD.
    if (!out->events.empty()) watermark = out->events.back().commit;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000, 500, 0}));
  EXPECT_EQ(seen, all);
  const std::string paging = "sensor catch-up paging: oldest commits first; remainder on later ticks";
  // The first page leaves 2500 - 1000 = 1500 commits and the second 1500 - 1000 = 500. The third
  // takes all that is left and logs nothing, hence two paging lines in total.
  EXPECT_EQ(log.matching({"info", paging, "repo=big", "emitting=1000", "remaining=1500"}).size(), 1u);
  EXPECT_EQ(log.matching({"info", paging, "remaining=500"}).size(), 1u);
  EXPECT_EQ(log.matching({paging}).size(), 2u);
}

TEST(GitSensor, MergeIsDiffedAgainstItsFirstParentOnly) {
  TempDir tmp;
  init_repo(tmp.path());
  commit_file(tmp.path(), "base.txt", "b", "base");
  git(tmp.path(), {"checkout", "-q", "-b", "side"});
  commit_file(tmp.path(), "side/s.txt", "s", "side work");
  git(tmp.path(), {"checkout", "-q", "main"});
  const auto m1 = commit_file(tmp.path(), "main.txt", "m", "main work");
  git(tmp.path(), {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  // The side commit forked before m1 and cannot be reached from it, so polling from m1 yields that
  // commit as well as the merge.
  auto out = sensor_at(tmp.path()).poll(m1);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->events.size(), 2u) << "the side commit and the merge";
  const auto& merge = out->events.back();
  EXPECT_EQ(merge.kind, DadidEventKind::kGitMerge);
  EXPECT_EQ(merge.summary, "merge side");
  // The merge was made on main, so m1 is its first parent and just the side file differs. A diff
  // against the side parent would list main.txt instead.
  EXPECT_EQ(merge.changed_paths, (std::vector<std::string>{"side", "side/s.txt"}));
  EXPECT_EQ(out->events.front().kind, DadidEventKind::kGitCommit);
}

TEST(GitSensor, ChangedPathsAreBoundedAndCarryTheirFolders) {
  TempDir tmp;
  init_repo(tmp.path());
  FastImport fi;
  FastImport::Commit many{.message = "many files"};
  // Zero-padded names sort as text in the same order as their numbers, so keeping the first 256 of
  // 300 must end at file255.txt.
  for (int i = 0; i < 300; ++i) many.files.emplace_back(fmt::format("file{:03}.txt", i), "x");
  const int root = fi.commit("refs/heads/main", many);
  fi.commit("refs/heads/main", {.message = "nested", .files = {{"src/a/b.rs", "fn main() {}"}}, .from = root});
  // The same content under a new path, with the old path deleted in the same commit, lets the
  // sensor see a move.
  fi.commit("refs/heads/main", {.message = "move", .files = {{"dst/moved/b.rs", "fn main() {}"}},
                                .deletes = {"src/a/b.rs"}});
  // A 1,500-byte path whose 1,024th byte falls inside "€" (3 bytes at 1022..1024).
  std::string long_path = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') + "/" +
                          std::string(200, 'g') + "/" + std::string(200, 'h') + "/";
  // Five folders of 200 letters and a slash make 1,005 bytes, and 17 more reach 1,022. A plain cut
  // at 1,024 would keep two of the three bytes of "€". The last component is longer than common
  // file systems accept, which works because fast-import writes no working-tree file.
  long_path += std::string(1022 - long_path.size(), 'i') + "\u20ac";
  long_path += std::string(1500 - long_path.size(), 'j');
  ASSERT_EQ(long_path.size(), 1500u);
  fi.commit("refs/heads/main", {.message = "long", .files = {{long_path, "x"}}});
  fi.run(tmp.path());

  LogCapture log;
  auto out = sensor_at(tmp.path(), "wide").poll(std::nullopt);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->events.size(), 4u);

  const auto& wide = out->events[0];
  ASSERT_EQ(wide.changed_paths.size(), 256u);
  EXPECT_EQ(wide.changed_paths.front(), "file000.txt");
  EXPECT_EQ(wide.changed_paths.back(), "file255.txt");
  EXPECT_TRUE(std::is_sorted(wide.changed_paths.begin(), wide.changed_paths.end()));
  // The total counts the paths before the cut; commits that were not cut carry no such key, as the
  // nested commit shows below.
  EXPECT_EQ(wide.metadata.at("changed_paths_total"), MetadataValue{std::int64_t{300}});
  EXPECT_EQ(log.matching({"info", "changed_paths truncated to bound event payload", "repo=wide",
                          "commit=" + *wide.commit, "total=300", "kept=256"})
                .size(),
            1u);

  EXPECT_EQ(out->events[1].changed_paths, (std::vector<std::string>{"src", "src/a", "src/a/b.rs"}));
  EXPECT_FALSE(out->events[1].metadata.contains("changed_paths_total"));
  // Both sides' folders changed; the file counts by its new path.
  const auto& moved = out->events[2].changed_paths;
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "dst/moved/b.rs"), 1);
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "src/a/b.rs"), 0);
  for (const char* folder : {"dst", "dst/moved", "src", "src/a"}) {
    EXPECT_EQ(std::count(moved.begin(), moved.end(), folder), 1) << folder;
  }

  const auto& long_paths = out->events[3].changed_paths;
  for (const auto& p : long_paths) EXPECT_LE(p.size(), kMaxChangedPathBytes);
  EXPECT_EQ(std::count(long_paths.begin(), long_paths.end(), long_path.substr(0, 1022)), 1)
      << "cut before the character that crosses byte 1,024";
}

TEST(GitSensor, SummaryIsTheFirstNonBlankLineTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string message;
    std::string summary;
  };
  // U+3000 and U+00A0 are white space outside ASCII, so a message made of them has an empty
  // summary. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  const std::vector<Case> cases = {
      {"\n\n   two words  \nbody text\n", "two words"},
      {" \t\n\u3000\u00a0\n", ""},
      {"\u2003Fix crash\u2003\r\nmore", "Fix crash"},
      {"", ""},
      {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
  };
  TempDir tmp;
  init_repo(tmp.path());
  // By default git commit cleans up blank lines and refuses an empty message; fast-import stores
  // the bytes as given.
  FastImport fi;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fi.commit("refs/heads/main", {.message = cases[i].message, .files = {{"f", std::to_string(i)}}});
  }
  fi.run(tmp.path());
  auto out = sensor_at(tmp.path()).poll(std::nullopt);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out->events[i].summary, cases[i].summary) << "case " << i;
  }
}

TEST(GitSensor, BranchNamesDetachedNestedAndOutsideRefsHeads) {
  TempDir tmp;
  init_repo(tmp.path());
  const auto c1 = commit_file(tmp.path(), "a", "1", "one");
  commit_file(tmp.path(), "b", "2", "two");
  // Builds a new sensor and polls from c1 each time, so the one event is the second commit. HEAD
  // keeps resolving to that commit below; just the way it is named changes.
  auto branch_of_poll = [&] {
    auto out = sensor_at(tmp.path()).poll(c1);
    EXPECT_TRUE(out) << out.error().display();
    return out && !out->events.empty() ? out->events[0].branch : std::string("<none>");
  };
  EXPECT_EQ(branch_of_poll(), "main");
  git(tmp.path(), {"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(branch_of_poll(), "feature/x");
  git(tmp.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(branch_of_poll(), "HEAD");
  git(tmp.path(), {"update-ref", "refs/remotes/origin/main", "main"});
  git(tmp.path(), {"symbolic-ref", "HEAD", "refs/remotes/origin/main"});
  // A leading refs/heads/ is dropped and the rest kept, slashes included; a ref outside that
  // folder keeps its full name.
  EXPECT_EQ(branch_of_poll(), "refs/remotes/origin/main");
}

TEST(GitSensor, LostWatermarkResumesAtHeadWithAWarning) {
  TempDir tmp;
  init_repo(tmp.path());
  commit_file(tmp.path(), "a", "1", "one");
  const auto head = commit_file(tmp.path(), "b", "2", "two");
  auto sensor = sensor_at(tmp.path(), "lost");
  // Three ways to miss: not hexadecimal, a full-length id that names no object here, and a short
  // one. Unlike nullopt, which reports the whole history, each reports no events and moves on to
  // HEAD.
  for (const std::string mark : {"not-hex-at-all", "0123456789abcdef0123456789abcdef01234567", "abc"}) {
    LogCapture log;
    auto out = sensor.poll(mark);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->events.empty());
    EXPECT_EQ(out->resume_at, head);
    EXPECT_EQ(log.matching({"warn",
                            "sensor watermark object missing; resuming at HEAD (skipping unrecoverable gap)",
                            "repo=lost", "last_seen=" + mark})
                  .size(),
              1u)
        << mark;
  }
}

TEST(GitSensor, UnbornHeadAndNonRepositoriesFail) {
  TempDir tmp;
  init_repo(tmp.path());
  auto sensor = sensor_at(tmp.path());
  // Creating a sensor on a repository without commits succeeds, but polling it fails. The free
  // function head_commit treats the same state as a success without a value.
  auto out = sensor.poll(std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().display().starts_with("sensor error: head_commit: ")) << out.error().display();
  auto head = sensor.head_commit_sha();
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().display().starts_with("sensor error: head_commit: "));

  fs::create_directories(tmp / "sub");
  auto sub = GitSensor::create(tmp / "sub", "sub");
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().display().starts_with("sensor error: cannot open repo at " + (tmp / "sub").string() + ": "))
      << sub.error().display();
  // The Git folder itself is a repository path too.
  EXPECT_TRUE(GitSensor::create(tmp / ".git", "git-dir"));
}

TEST(GitSensor, CutOnCharBoundary) {
  EXPECT_EQ(cut_on_char_boundary("abc", 3), "abc");
  EXPECT_EQ(cut_on_char_boundary("abc", 2), "ab");
  // "€" fills bytes 1 to 3, so a limit of 3 would split it and the cut falls back to 1; a limit of
  // 4 keeps it whole.
  EXPECT_EQ(cut_on_char_boundary("a\u20acb", 3), "a") << "never half a character";
  EXPECT_EQ(cut_on_char_boundary("a\u20acb", 4), "a\u20ac");
  EXPECT_EQ(cut_on_char_boundary("\u20ac", 0), "");
}

}  // namespace
}  // namespace dadid::daemon::sensor
