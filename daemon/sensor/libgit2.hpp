#pragma once

#include <git2.h>

#include <string>

namespace dadid::daemon::sensor {

// libgit2's global state is reference counted; one guard per use keeps it
// valid for exactly as long as it is needed.
struct LibGit2 {
  LibGit2() { git_libgit2_init(); }
  ~LibGit2() { git_libgit2_shutdown(); }
  LibGit2(const LibGit2&) = delete;
  LibGit2& operator=(const LibGit2&) = delete;
};

// The message of libgit2's last error on this thread.
inline std::string last_git_error() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? e->message : "unknown error";
}

}  // namespace dadid::daemon::sensor
