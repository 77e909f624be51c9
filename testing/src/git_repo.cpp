/*
 * Runs git as a child process for tests and builds a repository with one commit, whose hash it
 * returns. The commands go through git(), which throws when one exits with a non-zero code.
 */
#include "dadid_testing/git_repo.hpp"

#include <fstream>
#include <stdexcept>

#include "dadid_testing/run.hpp"

namespace dadid::testing {

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // The identity is passed on each call, so commit works on a machine with no git user set up.
  std::vector<std::string> full{"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = run_program("/usr/bin/git", full);
  if (r.exit_code != 0) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

std::string make_repo_with_one_commit(const std::filesystem::path& dir, const std::string& file,
                                      const std::string& content) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  {
    std::ofstream out(dir / file, std::ios::binary);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + (dir / file).string());
  }
  git(dir, {"add", file});
  git(dir, {"commit", "-q", "-m", "first"});
  std::string head = git(dir, {"rev-parse", "HEAD"});
  // rev-parse ends its output with a newline, which is cut off here.
  return head.substr(0, head.find('\n'));
}

}  // namespace dadid::testing
