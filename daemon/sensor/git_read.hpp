#pragma once

// Small libgit2 pieces shared by the Git and branch sensors: owning handles,
// opening a repository at exactly one path, and naming HEAD's branch.

#include <git2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "dadid_capture/libgit2.hpp"

namespace dadid::daemon::sensor::git {

using capture::git::last_git_error;
using capture::git::LibGit2;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using Repository = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Object = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk, git_revwalk_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff, git_diff_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config, git_config_free>>;

// Opens the repository at exactly `path`: the work tree root or the Git
// folder itself, never a parent found by searching upwards. The error is
// libgit2's message.
std::expected<Repository, std::string> open_exact(const std::filesystem::path& path);

// 40 lowercase hex characters.
std::string oid_text(const git_oid& oid);

// The name of the branch HEAD is attached to, without a leading
// "refs/heads/" (other reference names stay whole); "HEAD" when HEAD is
// detached or its branch has no commit yet. The error is libgit2's message
// for a HEAD that cannot be read.
std::expected<std::string, std::string> head_branch_name(git_repository* repo);

}  // namespace dadid::daemon::sensor::git
