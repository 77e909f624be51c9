#pragma once
// What several setup tests share: the built daemon, a repository to point it
// at, and reading back what it wrote.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/run.hpp"

namespace dadid::setup_testing {

inline const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

inline void make_repo(const std::filesystem::path& dir) {
  dadid::testing::make_repo_with_one_commit(dir, "README", "x");
}

// The quoted value of `key = "..."` on a line of its own, or "".
inline std::string token_of(const std::string& text, const std::string& key) {
  std::smatch m;
  const std::regex re("\n" + key + " = \"([^\"]*)\"");
  if (!std::regex_search(text, m, re)) return {};
  return m[1];
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The permission bits of `p`.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace dadid::setup_testing
