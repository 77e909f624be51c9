#include "dadid_testing/git_repo.hpp"

#include <stdexcept>

#include "dadid_testing/run.hpp"

namespace dadid::testing {

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = run_program("/usr/bin/git", full);
  if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

}  // namespace dadid::testing
