#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dadid::testing {

// Runs `git -C dir ...` with a fixed committer identity; throws with git's
// stderr when it fails, so a broken fixture fails the test loudly. Returns
// git's standard output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace dadid::testing
