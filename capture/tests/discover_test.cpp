/*
 * Runs project discovery, name decoding and agent detection against real directories and Git
 * repositories made in a temporary directory. The Discovery fixture keeps two trees apart: one
 * holds the projects themselves, the other the encoded directories with their session files. The
 * encoded() helper links them, so a test builds a project in the first tree and registers it in
 * the second under the name that should decode back to it. Reports are then searched by that
 * encoded name, which works for projects that could not be decoded too. Agent detection stands
 * apart, with its own temporary directory and no fixture.
 */
#include "dadid_capture/detect.hpp"
#include "dadid_capture/discover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::capture {
namespace {

namespace fs = std::filesystem;
using protocol::AgentKind;
using testing::git;
using testing::TempDir;
using testing::write_file;

// The agent's name for a project at `path`: every component encoded, the
// separators included.
std::string encoded(const fs::path& path) {
  std::string out;
  // relative_path() leaves out the root "/", so the loop sees names only and the first dash stands
  // for the root separator: /tmp/t/my.app gives "-tmp-t-my-app".
  for (const auto& part : path.relative_path()) out += "-" + encode_project_path(part.native());
  return out;
}

// The file name doubles as content and commit message. Each call on one repository needs a new
// name, since repeating one would leave Git nothing to commit.
void commit(const fs::path& repo, const std::string& file) {
  write_file(repo / file, file);
  git(repo, {"add", file});
  git(repo, {"commit", "-q", "-m", file});
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(projects_);
    fs::create_directories(tree_);
  }
  // Creates just the encoded directory. The decoded directory is the test's own job, and without
  // it the name has no reading on disk.
  fs::path project(const fs::path& decoded) {
    const fs::path dir = projects_ / encoded(decoded);
    fs::create_directories(dir);
    return dir;
  }
  // The result refers into `report`, so the report must outlive it. A missing project throws,
  // which GoogleTest records as a failure of the running test.
  const DiscoveredProject& find(const DiscoveryReport& report, const fs::path& decoded_dir) {
    for (const auto& p : report.projects) {
      if (p.encoded_name == encoded(decoded_dir)) return p;
    }
    throw std::runtime_error("project not reported: " + decoded_dir.string());
  }

  // Must stay the first member: the initialisers of the two paths below read it, and members are
  // initialised in declaration order.
  TempDir tmp_;
  fs::path projects_ = tmp_ / "projects";
  // canonical() needs an existing path, so it is applied to the temporary directory and "tree" is
  // appended afterwards; SetUp creates that part later.
  fs::path tree_ = fs::canonical(tmp_.path()) / "tree";
};

TEST_F(Discovery, MissingAndEmptyRoots) {
  const auto missing = discover_claude_projects(tmp_ / "nope");
  ASSERT_TRUE(missing.has_value());
  // Absence is a successful result told apart by this flag; an existing but empty directory gives
  // the same empty list with the flag true.
  EXPECT_FALSE(missing->root_present);
  EXPECT_TRUE(missing->projects.empty());
  const auto empty = discover_claude_projects(projects_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->root_present);
  EXPECT_FALSE(empty->truncated);
  EXPECT_TRUE(empty->projects.empty());
}

TEST_F(Discovery, ProjectsWithGitFactsAndSessions) {
  const fs::path app = tree_ / "my-app";
  fs::create_directories(app);
  git(app, {"init", "-q"});
  commit(app, "a.txt");
  commit(app, "b.txt");
  const fs::path unborn = tree_ / "unborn";
  fs::create_directories(unborn);
  git(unborn, {"init", "-q"});
  const fs::path linked = tree_ / "linked";
  // --separate-git-dir leaves a ".git" file pointing elsewhere instead of a ".git" directory, so
  // repository detection cannot rely on a directory being there.
  git(tree_, {"init", "-q", "--separate-git-dir=" + (tmp_ / "linked.git").string(), linked.string()});
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  commit(linked, "one.txt");
  const fs::path plain = tree_ / "plain";
  fs::create_directories(plain);
  // Two readings of one name: ambiguous, so not decoded.
  fs::create_directories(tree_ / "amb-x");
  // Both "amb-x" and "amb/x" encode to a name ending in "-amb-x", and both exist.
  fs::create_directories(tree_ / "amb" / "x");

  const fs::path app_dir = project(app);
  write_file(app_dir / "b.jsonl", "12345");
  write_file(app_dir / "a.jsonl", "1");
  // This and the next four entries must not count as sessions: the suffix is matched with case,
  // and a directory or a symbolic link is left out even when its name ends in ".jsonl".
  write_file(app_dir / "UPPER.JSONL", "x");
  write_file(app_dir / "notes.txt", "x");
  fs::create_directories(app_dir / "dir.jsonl");
  fs::create_symlink(app_dir / "a.jsonl", app_dir / "link.jsonl");
  project(unborn);
  project(linked);
  project(plain);
  project(tree_ / "amb" / "x");
  // Without a leading dash the name cannot decode, yet it still counts as a project and makes the
  // sixth, after app, unborn, linked, plain and the ambiguous one.
  fs::create_directories(projects_ / "not-a-path");
  fs::create_directory_symlink(app_dir, projects_ / "-linked-project");

  const auto report = discover_claude_projects(projects_);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_TRUE(report->root_present);
  ASSERT_EQ(report->projects.size(), 6u);  // the symbolic link is not a project

  const auto& a = find(*report, app);
  EXPECT_EQ(a.decoded_path, app);
  EXPECT_TRUE(a.decoded_ok);
  EXPECT_TRUE(a.is_git_repo);
  EXPECT_EQ(a.commit_count, 2u);
  ASSERT_EQ(a.sessions.size(), 2u);
  EXPECT_EQ(a.sessions[0].session_id, "a");
  EXPECT_EQ(a.sessions[0].size_bytes, 1u);
  EXPECT_EQ(a.sessions[0].path, app_dir / "a.jsonl");
  EXPECT_EQ(a.sessions[1].session_id, "b");
  EXPECT_EQ(a.sessions[1].size_bytes, 5u);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(a.sessions[1].modified_at);
  // The two bounds pin unit and epoch: a count in milliseconds would exceed `now`, and a zero
  // would fall short of the one-hour window.
  EXPECT_LE(*a.sessions[1].modified_at, now);
  EXPECT_GT(*a.sessions[1].modified_at + 3600, now);
  EXPECT_FALSE(a.sessions_truncated);

  const auto& u = find(*report, unborn);
  EXPECT_TRUE(u.is_git_repo);
  // A repository without commits has no count at all, which keeps it distinct from a count of
  // zero.
  EXPECT_FALSE(u.commit_count);
  const auto& l = find(*report, linked);
  EXPECT_TRUE(l.is_git_repo);
  EXPECT_EQ(l.commit_count, 1u);
  const auto& p = find(*report, plain);
  EXPECT_TRUE(p.decoded_ok);
  EXPECT_FALSE(p.is_git_repo);
  EXPECT_FALSE(p.commit_count);
  const auto& amb = find(*report, tree_ / "amb" / "x");
  EXPECT_FALSE(amb.decoded_path);
  EXPECT_FALSE(amb.decoded_ok);
  // Git facts depend on a decoded path, so an ambiguous name reports no repository.
  EXPECT_FALSE(amb.is_git_repo);

  // Sorted by decoded path text, else the encoded name.
  std::vector<std::string> keys;
  for (const auto& proj : report->projects) keys.push_back(project_sort_key(proj));
  // The order is by bytes: "-" sorts before "/" and "/" before "n", so the ambiguous project's
  // encoded name comes first, the decoded paths follow and "not-a-path" is last.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(project_sort_key(amb), encoded(tree_ / "amb" / "x"));
  EXPECT_EQ(project_sort_key(a), app.string());
}

TEST_F(Discovery, CapsProjectsAndSessions) {
  // 512 names that sort before '-' and one decodable project: the decodable
  // one is last by name and is the one dropped.
  for (int i = 0; i < 512; ++i) fs::create_directories(projects_ / ("+" + std::to_string(1000 + i)));
  const fs::path app = tree_ / "app";
  const fs::path dir = project(app);
  fs::create_directories(app);
  const auto report = discover_claude_projects(projects_);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->truncated);
  ASSERT_EQ(report->projects.size(), kMaxProjects);
  EXPECT_EQ(report->projects.back().encoded_name, "+1511");
  for (const auto& p : report->projects) EXPECT_NE(p.encoded_name, dir.filename().string());

  // Clears the 513 directories so the session cap is tested alone; project() below creates the
  // projects directory again along with its child.
  fs::remove_all(projects_);
  const fs::path one = project(app);
  // One file over the cap of 256: s1000 to s1256. Starting at 1000 keeps every number four digits
  // wide, so text order equals numeric order and s1256 is the one dropped.
  for (int i = 0; i < 257; ++i) write_file(one / ("s" + std::to_string(1000 + i) + ".jsonl"), "");
  const auto sessions = discover_claude_projects(projects_);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->projects.size(), 1u);
  EXPECT_TRUE(sessions->projects[0].sessions_truncated);
  ASSERT_EQ(sessions->projects[0].sessions.size(), kMaxSessionsPerProject);
  EXPECT_EQ(sessions->projects[0].sessions.back().session_id, "s1255");
}

// A path that exists but is a regular file is an error, unlike a missing one, and the message
// joins the step, the path and the system's reason.
TEST_F(Discovery, FailuresCarryTheStepAndTheSystemText) {
  write_file(tmp_ / "file", "x");
  const auto r = discover_claude_projects(tmp_ / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CaptureError::Kind::Io);
  EXPECT_EQ(r.error().display(), "io error: read claude projects dir " + (tmp_ / "file").string() + ": Not a directory");
}

TEST_F(Discovery, DecodingNames) {
  EXPECT_EQ(encode_project_path("/Users/dev/my_app.web"), "-Users-dev-my-app-web");
  // The two bytes of "é" give one dash and the literal "-" gives the second.
  EXPECT_EQ(encode_project_path("caf\xC3\xA9-x"), "caf--x");
  EXPECT_FALSE(decode_project_dir_name(""));
  EXPECT_FALSE(decode_project_dir_name("-"));
  EXPECT_FALSE(decode_project_dir_name("C--"));
  EXPECT_FALSE(decode_project_dir_name("C--Users"));  // no drive letters here
  EXPECT_FALSE(decode_project_dir_name("Users-dev"));

  // One reading: my-app exists and my/app does not.
  fs::create_directories(tree_ / "my-app");
  EXPECT_EQ(decode_project_dir_name(encoded(tree_ / "my-app")), tree_ / "my-app");
  fs::create_directories(tree_ / "my" / "app");
  // The new my/app directory encodes to the same text, so a name that decoded a moment ago now has
  // two readings and yields nothing.
  EXPECT_FALSE(decode_project_dir_name(encoded(tree_ / "my-app")));
  // Directories reached through a link are followed.
  fs::create_directories(tmp_ / "elsewhere" / "inner");
  fs::create_directory_symlink(tmp_ / "elsewhere", tree_ / "via");
  // The result keeps the link's own name, "via", rather than the path of its target.
  EXPECT_EQ(decode_project_dir_name(encoded(tree_ / "via" / "inner")), tree_ / "via" / "inner");
}

TEST_F(Discovery, LinkLoopsEnd) {
  // Two links back to their own folder read "a" and "a-a": every split of a
  // long run of them is a path, so an unguarded walk would never finish.
  const fs::path loop = tree_ / "loop";
  fs::create_directories(loop);
  fs::create_directory_symlink(loop, loop / "a");
  fs::create_directory_symlink(loop, loop / "a-a");
  std::string name = encoded(loop);
  for (int i = 0; i < 100; ++i) name += "-a";
  // No directory matches "zzz", so no candidate turns up and the stop at two candidates cannot end
  // the walk early. A run of 100 can be split into ones and twos in more than 10^20 ways, so
  // repeated work has to be cut off.
  EXPECT_FALSE(decode_project_dir_name(name + "-zzz"));
  // Ambiguous as soon as one reading exists: "a-a" and "a" then "a".
  EXPECT_FALSE(decode_project_dir_name(encoded(loop) + "-a-a"));
  // A single "a" has one reading, so the loop itself does not prevent decoding.
  EXPECT_EQ(decode_project_dir_name(encoded(loop) + "-a"), loop / "a");
}

// The roots go in as b, a and must come out sorted. A bare ".claude" directory is not enough for
// detection, while ".hermes" counts here as a file and ".codex" as a directory.
TEST(AgentDetection, TwoRootsGiveEightInOrder) {
  TempDir tmp;
  const fs::path a = tmp / "a";
  const fs::path b = tmp / "b";
  write_file(a / ".claude" / "settings.json", "{}");
  write_file(a / ".hermes", "");
  fs::create_directories(b / ".claude");  // no settings.json
  fs::create_directories(b / ".codex");
  AgentDetector detector;
  detector.set_session_count(a, AgentKind::kClaudeCode, 3);
  const auto found = detector.detect({b, a});
  ASSERT_EQ(found.size(), 8u);
  const std::pair<fs::path, AgentKind> order[] = {
      {a, AgentKind::kClaudeCode}, {a, AgentKind::kCodex}, {a, AgentKind::kHermes}, {a, AgentKind::kOpencode},
      {b, AgentKind::kClaudeCode}, {b, AgentKind::kCodex}, {b, AgentKind::kHermes}, {b, AgentKind::kOpencode},
  };
  // Same positions as `order`: a has Claude Code and Hermes, b has Codex alone.
  const bool detected[] = {true, false, true, false, false, true, false, false};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(found[i].root, order[i].first) << i;
    EXPECT_EQ(found[i].agent, order[i].second) << i;
    EXPECT_EQ(found[i].detected, detected[i]) << i;
    // A pair with no stored count reads as 0, and a count is kept separately from the detected
    // flag.
    EXPECT_EQ(found[i].session_count, i == 0 ? 3u : 0u) << i;
  }
}

}  // namespace
}  // namespace dadid::capture
