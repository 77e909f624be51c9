#include "daemon/base/file_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "dadid_testing/temp_dir.hpp"

namespace dadid::daemon {
namespace {

ino_t inode_of_fd(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

ino_t inode_of_path(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(FileSync, KeepsOneDescriptorAndFollowsAFileMadeAgain) {
  testing::TempDir dir;
  const auto path = dir / "log";
  testing::write_file(path, "first");
  int fd = -1;
  ASSERT_TRUE(open_for_sync(fd, path).has_value());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sync_data(fd).has_value());

  // While the file stays, the same descriptor serves every sync.
  const int kept = fd;
  ASSERT_TRUE(open_for_sync(fd, path).has_value());
  EXPECT_EQ(fd, kept);
  EXPECT_EQ(inode_of_fd(fd), inode_of_path(path));

  // Once it is unlinked and made again, the new file is the one synced.
  // The old one stays open until replaced, so the new file gets another inode.
  std::filesystem::remove(path);
  testing::write_file(path, "second");
  ASSERT_TRUE(open_for_sync(fd, path).has_value());
  EXPECT_EQ(inode_of_fd(fd), inode_of_path(path));
  EXPECT_TRUE(sync_data(fd).has_value());
  ::close(fd);
}

TEST(FileSync, FailuresAreIoErrorsWithTheSystemText) {
  testing::TempDir dir;
  int fd = -1;
  auto opened = open_for_sync(fd, dir / "missing");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), DaemonError::io_errno(ENOENT));
  EXPECT_EQ(fd, -1);

  // A file unlinked with nothing made again in its place fails to reopen.
  const auto path = dir / "gone";
  testing::write_file(path, "x");
  ASSERT_TRUE(open_for_sync(fd, path).has_value());
  std::filesystem::remove(path);
  opened = open_for_sync(fd, path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), DaemonError::io_errno(ENOENT));
  EXPECT_EQ(fd, -1);

  auto synced = sync_data(-1);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), DaemonError::io_errno(EBADF));
}

}  // namespace
}  // namespace dadid::daemon
