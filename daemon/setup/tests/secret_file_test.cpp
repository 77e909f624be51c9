/*
 * Tests the owner-only file write and the quoting of strings and paths for TOML. The write puts
 * its bytes in a temporary file beside the target and renames that over it, so the tests look at
 * the target's content and mode and also at what else is left in the directory. The quoting tests
 * compare complete quoted strings, because a value that is not escaped properly could end its own
 * string and add keys to the config.
 */
#include "daemon/base/atomic_file.hpp"
#include "daemon/setup/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/setup/tests/setup_test_support.hpp"

namespace fs = std::filesystem;
using dadid::daemon::setup::toml_basic_string;
using dadid::daemon::setup::toml_path_string;
using dadid::daemon::write_owner_only_atomic;
using dadid::testing::read_file;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::setup_testing::mode_of;

// Counts the direct entries, hidden ones included, so a temporary file whose name starts with a
// dot is noticed as well.
int entries_in(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(OwnerOnlyWrite, CreatesMissingDirectoriesAndWritesExactBytesWithMode0600) {
  TempDir tmp;
  const fs::path target = tmp / "a/b/c/artifact.key";
  const std::string bytes(32, '\x7f');
  ASSERT_TRUE(write_owner_only_atomic(target, bytes));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(target.parent_path()), 1) << "no temporary file may remain";
}

TEST(OwnerOnlyWrite, ReplacesAWorldReadableTargetAndLeavesItOwnerOnly) {
  TempDir tmp;
  const fs::path target = tmp / "secret";
  write_file(target, "old content");
  ::chmod(target.c_str(), 0644);
  // The target starts as 0644, and the result must not take over that mode. The .mcp.json writer
  // differs here and keeps the mode it finds.
  ASSERT_TRUE(write_owner_only_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(OwnerOnlyWrite, SkipsAStaleTemporaryFileOfThisProcess) {
  TempDir tmp;
  const fs::path target = tmp / "artifact.key";
  // This is the form of a temporary name: a dot, the target's file name, a fixed tag, the process
  // id and a number. Process ids are reused, so a crashed earlier run can have left such a file.
  // It must neither block the write nor be overwritten.
  const fs::path stale = tmp / (".artifact.key.dadid-tmp." + std::to_string(::getpid()) + ".0");
  write_file(stale, "stale");
  ASSERT_TRUE(write_owner_only_atomic(target, "fresh"));
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_EQ(read_file(stale), "stale");
}

TEST(OwnerOnlyWrite, NeverFollowsALinkPlantedAtTheTemporaryName) {
  TempDir tmp;
  const fs::path target = tmp / "k";
  const fs::path victim = tmp / "victim";
  write_file(victim, "untouched");
  // A plain open for writing would follow this link and put the secret into victim. The write has
  // to use a temporary file it created itself.
  fs::create_symlink(victim, tmp / (".k.dadid-tmp." + std::to_string(::getpid()) + ".0"));
  ASSERT_TRUE(write_owner_only_atomic(target, "secret"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(target), "secret");
}

TEST(OwnerOnlyWrite, EmptyContentGivesEmptyOwnerOnlyFile) {
  TempDir tmp;
  ASSERT_TRUE(write_owner_only_atomic(tmp / "empty", ""));
  EXPECT_EQ(read_file(tmp / "empty"), "");
  EXPECT_EQ(mode_of(tmp / "empty"), 0600u);
}

TEST(OwnerOnlyWrite, FailedRenameIsIoAndRemovesTheTemporaryFile) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file: the rename fails after
  // the temporary file was written.
  write_file(tmp / "target/inside", "keep");
  auto r = write_owner_only_atomic(tmp / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), dadid::daemon::DaemonError::Kind::Io);
  EXPECT_EQ(read_file(tmp / "target/inside"), "keep");
  // The one entry is the target directory, so the failed rename left no copy of the new content
  // lying around.
  EXPECT_EQ(entries_in(tmp.path()), 1) << "the temporary file is removed";

  write_file(tmp / "file", "x");
  // Here the failure comes earlier: a regular file stands where a parent directory is needed, so
  // sub cannot be created.
  auto under_file = write_owner_only_atomic(tmp / "file/sub/key", "new");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), dadid::daemon::DaemonError::Kind::Io);
}

TEST(TomlQuoting, EscapesEveryCharacterTomlRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain/path", R"("plain/path")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb", R"("a\tb")"},
      {"\b\n\f\r", R"("\b\n\f\r")"},
      {"\x1b[0m", R"("\u001B[0m")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x7f", R"("\u007F")"},
      {"Zürich ✓", "\"Zürich ✓\""},
      // A value cannot close the string and add a key of its own.
      {"x\"\nbind_addr = \"0.0.0.0:1", R"("x\"\nbind_addr = \"0.0.0.0:1")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toml_basic_string(in), want) << in;
}

TEST(TomlQuoting, PathsEscapeQuotesAndReplaceInvalidUtf8) {
  EXPECT_EQ(toml_path_string("/tmp/a\"b"), R"("/tmp/a\"b")");
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, because TOML text must be valid
  // UTF-8. The provision record refuses such a path instead.
  EXPECT_EQ(toml_path_string(fs::path(std::string("/tmp/\xff/x"))), "\"/tmp/\xEF\xBF\xBD/x\"");
}
