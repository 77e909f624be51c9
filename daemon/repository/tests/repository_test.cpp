/*
 * Checks path resolution against real Git repositories in temporary directories, and id creation
 * against a fresh ledger file. The identity tests need no ledger and compare keys and labels. The
 * Linking tests share a fixture that opens a ledger, then look at returned ids and row counts. Two
 * of them race threads, and the other two call the stores directly with made-up keys, without Git.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "daemon/repository/repository.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/repository_store.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::daemon::repository {
namespace {

namespace fs = std::filesystem;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

using dadid::testing::git;

// A repository with one commit at `dir`.
void make_repo(const fs::path& dir) { dadid::testing::make_repo_with_one_commit(dir, "a.txt", "hello"); }

// A Git failure fails the test here and then reads as no identity, so callers can compare plain
// optionals.
std::optional<RepositoryIdentity> resolve(const fs::path& p) {
  auto r = resolve_repository_identity(p);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.value_or(std::nullopt);
}

TEST(RepositoryIdentity, WorktreesShareTheMainCheckoutsKeyAndLabel) {
  TempDir tmp;
  const auto main_dir = tmp / "project";
  make_repo(main_dir);
  // The worktree has a directory name of its own, so the label "project" below can come only from
  // the shared Git directory.
  git(main_dir, {"worktree", "add", "-q", (tmp / "project-feature").string()});
  fs::create_symlink(main_dir, tmp / "link");

  const auto main_id = resolve(main_dir);
  ASSERT_TRUE(main_id.has_value());
  EXPECT_EQ(main_id->key, "gitcommondir:" + fs::canonical(main_dir / ".git").string());
  EXPECT_EQ(main_id->label, "project");
  // The three routes are a linked worktree, a symlink to the main checkout, and the Git directory
  // itself.
  for (const auto& other : {tmp / "project-feature", tmp / "link", main_dir / ".git"}) {
    const auto id = resolve(other);
    ASSERT_TRUE(id.has_value()) << other;
    EXPECT_EQ(id->key, main_id->key) << other;
    EXPECT_EQ(id->label, "project") << other;
  }
}

// A bare repository is its own common directory, so the label comes from cutting the suffix,
// "tool.git" to "tool", while the key keeps the full name.
TEST(RepositoryIdentity, BareRepositoryDropsTheGitSuffix) {
  TempDir tmp;
  fs::create_directories(tmp / "tool.git");
  git(tmp / "tool.git", {"init", "-q", "--bare"});
  const auto id = resolve(tmp / "tool.git");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->key, "gitcommondir:" + fs::canonical(tmp / "tool.git").string());
  EXPECT_EQ(id->label, "tool");
}

TEST(RepositoryIdentity, NonCheckoutsHaveNoIdentity) {
  TempDir tmp;
  make_repo(tmp / "repo");
  fs::create_directories(tmp / "repo/sub");
  fs::create_directories(tmp / "plain");
  // The subdirectory lies inside a repository and still has no identity, since only a work tree
  // root or a Git directory counts.
  for (const auto& p : {tmp / "missing", tmp / "plain", tmp / "repo/sub"}) EXPECT_EQ(resolve(p), std::nullopt) << p;
}

class Linking : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's own open is used, which runs no repair pass, so rows come only from the test's
    // calls.
    auto pool = store::open_ledger(tmp_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  // The table name is pasted into the SQL, so pass literals only. COUNT(*) yields one row even for
  // an empty table, so a single step is enough.
  std::int64_t count(const char* table) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare(std::string("SELECT COUNT(*) FROM ") + table, "count");
    EXPECT_TRUE(st && *st->step());
    return st->column_int64(0);
  }
  // Declared before pool_, so the pool is destroyed first.
  TempDir tmp_;
  std::optional<store::LedgerPool> pool_;
};

TEST_F(Linking, SameCheckoutTwiceMakesOneRowAndRacersAgree) {
  make_repo(tmp_ / "project");
  git(tmp_ / "project", {"worktree", "add", "-q", (tmp_ / "wt").string()});
  RepositoryLinker linker(*pool_);
  auto first = linker.link(tmp_ / "project");
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().display());
  // The pattern is a version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with the
  // version and variant digits pinned.
  EXPECT_TRUE(std::regex_match(**first, std::regex("rrid_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_EQ(first->value().find("project"), std::string::npos);

  // The row already exists at this point, so these threads race on finding it, odd ones through
  // the main checkout and even ones through the worktree.
  std::vector<std::optional<std::string>> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = linker.link(i % 2 ? tmp_ / "project" : tmp_ / "wt");
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. A failed link leaves the element empty, which the comparison after the joins
      // catches.
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, *first);
  EXPECT_EQ(count("repositories"), 1);

  EXPECT_EQ(linker.link(tmp_ / "nowhere").value(), std::nullopt);
  EXPECT_EQ(count("repositories"), 1);
}

// No row exists when the threads start, so several may miss on the first read and try to insert;
// they must still end with one id.
TEST_F(Linking, RacingFirstSightOfANewRepositoryMakesOneRow) {
  make_repo(tmp_ / "fresh");
  std::vector<std::optional<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = RepositoryLinker(*pool_).link(tmp_ / "fresh");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // Without this check, eight failed links would compare equal as empty optionals.
  ASSERT_TRUE(got[0].has_value());
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(count("repositories"), 1);
}

TEST_F(Linking, RepositoryStoreKeepsTheFirstLabelAndSeparatesSameBasenames) {
  store::RepositoryStore repos(*pool_);
  auto a = repos.get_or_create("gitcommondir:/x/app/.git", "app");
  // The key alone decides the row: a new label on a known key is ignored, and the same label under
  // another key makes a second row.
  auto again = repos.get_or_create("gitcommondir:/x/app/.git", "renamed");
  auto b = repos.get_or_create("gitcommondir:/y/app/.git", "app");
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(repos.label_of(*a).value(), "app");
  EXPECT_EQ(repos.label_of("rrid_nope").value(), std::nullopt);
  EXPECT_EQ(repos.worktree_roots(*a).value(), std::vector<std::string>{});
}

TEST_F(Linking, CheckoutsAreRelinkedOnlyWhenARepositoryIsGiven) {
  store::RepositoryStore repos(*pool_);
  store::RepoInstanceStore checkouts(*pool_);
  const auto r1 = repos.get_or_create("gitcommondir:/r1/.git", "r1").value();
  const auto r2 = repos.get_or_create("gitcommondir:/r2/.git", "r2").value();

  // The checkout starts without a repository; giving r1 next links the same row and keeps its id.
  auto rid = checkouts.get_or_create("/w/one", "one", std::nullopt);
  ASSERT_TRUE(rid.has_value());
  EXPECT_TRUE(std::regex_match(*rid, std::regex("rid_[0-9a-f]{12}4[0-9a-f]{19}")));
  EXPECT_EQ(checkouts.get_or_create("/w/one", "one", r1).value(), *rid);
  EXPECT_EQ(repos.worktree_roots(r1).value(), std::vector<std::string>{"/w/one"});
  // An absent repository means no change, so the link to r1 stays.
  ASSERT_TRUE(checkouts.link_repository("/w/one", std::nullopt).has_value());
  EXPECT_EQ(repos.worktree_roots(r1).value(), std::vector<std::string>{"/w/one"});
  // Resolving to another repository re-links the checkout (with a warning).
  ASSERT_TRUE(checkouts.get_or_create("/w/one", "one", r2).has_value());
  EXPECT_EQ(repos.worktree_roots(r1).value(), std::vector<std::string>{});
  ASSERT_TRUE(checkouts.get_or_create("/w/two", "two", r2).has_value());
  EXPECT_EQ(repos.worktree_roots(r2).value(), (std::vector<std::string>{"/w/one", "/w/two"}));
  EXPECT_EQ(checkouts.get_by_root("/w/three").value(), std::nullopt);
  // Looking up "/w/three" made no row, which leaves "/w/one" and "/w/two".
  EXPECT_EQ(count("repo_instances"), 2);
}

}  // namespace
}  // namespace dadid::daemon::repository
