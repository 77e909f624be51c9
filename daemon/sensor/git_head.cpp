#include "daemon/sensor/git_head.hpp"

#include "daemon/sensor/libgit2.hpp"

#include <fmt/format.h>

#include "daemon/setup/text.hpp"

namespace dadid::daemon::sensor {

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
