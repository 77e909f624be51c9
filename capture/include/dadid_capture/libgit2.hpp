#pragma once

// The once-per-process libgit2 guard. Code that calls libgit2 holds one.

#include <git2.h>

#include <string>

namespace dadid::capture::git {

// libgit2 is initialised once for the whole process and never shut down: a
// shutdown while other threads still hold libgit2 thread state (its error
// buffers) removes the key that frees that state, so it leaks. Holding a
// guard documents that the code below uses libgit2.
struct LibGit2 {
  LibGit2() {
    static const int once = git_libgit2_init();
    (void)once;
  }
  LibGit2(const LibGit2&) = delete;
  LibGit2& operator=(const LibGit2&) = delete;
};

// The message of libgit2's last error on this thread.
inline std::string last_git_error() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? e->message : "unknown error";
}

}  // namespace dadid::capture::git
