/*
 * Reads the HEAD commit id and the common directory of a repository through libgit2. Both open
 * exactly the given path, without searching parent directories, and keep an absent result (an
 * empty optional) apart from a failure (an error text).
 */
#include "dadid_capture/git.hpp"

#include <fmt/format.h>

#include "dadid_capture/libgit2.hpp"
#include "dadid_json/utf8.hpp"

namespace dadid::capture::git {

namespace {

std::string shown(const std::filesystem::path& p) { return json::lossy_utf8(p.native()); }

}  // namespace

std::expected<std::optional<std::string>, std::string> head_commit(const std::filesystem::path& path) {
  LibGit2 lib;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return std::unexpected(fmt::format("cannot open repo at {}: {}", shown(path), last_git_error()));
  }
  git_oid oid;
  const int rc = git_reference_name_to_id(&oid, repo, "HEAD");
  std::optional<std::string> out;
  if (rc == 0) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &oid);
    // HEAD that leads to no commit, as in a freshly initialised repository, skips both branches
    // and returns an empty optional.
    out = hex;
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    // The message is copied before the repository is freed, since later libgit2 calls may replace
    // it.
    std::string msg = last_git_error();
    git_repository_free(repo);
    return std::unexpected(fmt::format("cannot read HEAD of repo at {}: {}", shown(path), msg));
  }
  git_repository_free(repo);
  return out;
}

std::expected<std::optional<std::filesystem::path>, std::string> common_dir(const std::filesystem::path& path) {
  LibGit2 lib;
  git_repository* repo = nullptr;
  const int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == GIT_ENOTFOUND) return std::optional<std::filesystem::path>();
  if (rc != 0) return std::unexpected(last_git_error());
  // libgit2 returns a pointer owned by the repository, so the path is copied before the free.
  std::filesystem::path common = git_repository_commondir(repo);
  git_repository_free(repo);
  return std::optional<std::filesystem::path>(std::move(common));
}

}  // namespace dadid::capture::git
