#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dadid::testing {

// Runs `git -C dir ...` with a fixed committer identity; throws with git's
// stderr when it fails, so a broken fixture fails the test loudly. Returns
// git's standard output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Makes `dir` (and its parents) a repository holding one commit of one file;
// returns the commit's id.
std::string make_repo_with_one_commit(const std::filesystem::path& dir, const std::string& file = "a.txt",
                                      const std::string& content = "a");

}  // namespace dadid::testing
