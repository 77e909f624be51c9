#include "daemon/sensor/git_head.hpp"

#include <git2.h>

#include <fmt/format.h>

#include "daemon/setup/text.hpp"

namespace dadid::daemon::sensor {

namespace {

std::string last_git_error() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? e->message : "unknown error";
}

// libgit2's global state is reference counted; one guard per call keeps it
// valid for exactly as long as it is used.
struct LibGit2 {
  LibGit2() { git_libgit2_init(); }
  ~LibGit2() { git_libgit2_shutdown(); }
  LibGit2(const LibGit2&) = delete;
  LibGit2& operator=(const LibGit2&) = delete;
};

}  // namespace

Result<std::optional<std::string>> head_commit(const std::filesystem::path& path) {
  LibGit2 lib;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return fail(DaemonError::sensor(fmt::format("cannot open repo at {}: {}", setup::path_text(path), last_git_error())));
  }
  git_oid oid;
  const int rc = git_reference_name_to_id(&oid, repo, "HEAD");
  std::optional<std::string> out;
  if (rc == 0) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &oid);
    out = hex;
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    std::string msg = last_git_error();
    git_repository_free(repo);
    return fail(DaemonError::sensor(fmt::format("cannot read HEAD of repo at {}: {}", setup::path_text(path), msg)));
  }
  git_repository_free(repo);
  return out;
}

}  // namespace dadid::daemon::sensor
