/*
 * Checks head_commit against real repositories in temporary folders: a repository without commits
 * gives a success that holds no value, a commit id matches what git itself prints, and a plain
 * folder inside a repository is an error.
 */
#include "daemon/sensor/git_head.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using dadid::daemon::sensor::head_commit;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::testing::git;

}  // namespace

TEST(GitHead, ReadsTheHeadCommitOfARealRepository) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  EXPECT_EQ(head_commit(tmp.path()).value(), std::nullopt) << "no commit yet";
  write_file(tmp / "a.txt", "hello");
  git(tmp.path(), {"add", "a.txt"});
  git(tmp.path(), {"commit", "-q", "-m", "first"});
  auto rev = run_program("/usr/bin/git", {"-C", tmp.path().string(), "rev-parse", "HEAD"});
  auto head = head_commit(tmp.path());
  ASSERT_TRUE(head) << head.error().display();
  ASSERT_TRUE(head->has_value());
  // rev-parse ends its output with a newline that head_commit leaves off, so one is added before
  // comparing.
  EXPECT_EQ(**head + "\n", rev.out);
}

// The parent is a valid repository, so a lookup that walked upwards would succeed here.
TEST(GitHead, DoesNotSearchParentFolders) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  fs::create_directories(tmp / "sub");
  auto r = head_commit(tmp / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("sensor error: cannot open repo at " + (tmp / "sub").string() + ": "))
      << r.error().display();
}
