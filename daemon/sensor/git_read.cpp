/*
 * Wraps the libgit2 calls for opening a repository, printing an object id and naming HEAD's
 * branch, returning libgit2's message as the error where a call can fail.
 */
#include "daemon/sensor/git_read.hpp"

#include <string_view>

#include "daemon/base/text.hpp"

namespace dadid::daemon::sensor::git {

std::expected<Repository, std::string> open_exact(const std::filesystem::path& path) {
  LibGit2 lib;
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return std::unexpected(last_git_error());
  }
  return Repository(raw);
}

std::string oid_text(const git_oid& oid) {
  // One byte more than the hex digits, for the terminating zero.
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return hex;
}

std::expected<std::string, std::string> head_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::unexpected(last_git_error());
  Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::string("HEAD");
  const std::string target = lossy_utf8(git_reference_symbolic_target(head.get()));
  git_oid oid;
  // The id is not used; the call just tests that the branch resolves. It takes the raw name
  // because the lossy text may differ from the stored one.
  if (git_reference_name_to_id(&oid, repo, git_reference_symbolic_target(head.get())) != 0) {
    // Attached to a branch without a commit (an unborn branch).
    git_error_clear();
    return std::string("HEAD");
  }
  constexpr std::string_view kHeads = "refs/heads/";
  if (target.starts_with(kHeads)) return target.substr(kHeads.size());
  return target;
}

}  // namespace dadid::daemon::sensor::git
