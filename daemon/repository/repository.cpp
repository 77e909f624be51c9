/*
 * Maps a path to its common Git directory, and that directory to a repository id in the ledger.
 * link() resolves the identity first and goes to the store only when there is one, so a path that
 * is no checkout adds no row.
 */
#include "daemon/repository/repository.hpp"

#include "dadid_capture/git.hpp"

#include <fmt/format.h>

#include <system_error>

#include "daemon/base/text.hpp"
#include "daemon/store/repository_store.hpp"

namespace dadid::daemon::repository {

namespace {

std::string label_of(const std::filesystem::path& common_dir) {
  const auto last = common_dir.filename();
  // A path ending in a separator, or the root, has no last component and gets an empty label.
  if (last.empty()) return {};
  // For "/x/app/.git" the label is "app", the directory that holds it.
  if (last == ".git") return path_text(common_dir.parent_path().filename());
  std::string label = path_text(last);
  while (label.size() >= 4 && label.ends_with(".git")) label.resize(label.size() - 4);
  return label;
}

}  // namespace

Result<std::optional<RepositoryIdentity>> resolve_repository_identity(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A failed status call also ends here, as no identity rather than an error.
  if (ec || !std::filesystem::exists(st)) return std::optional<RepositoryIdentity>();

  // For a linked worktree this is the main repository's Git directory.
  auto found = capture::git::common_dir(path);
  if (!found) {
    return fail(DaemonError::sensor(fmt::format("resolve repository identity for {}: {}", path_text(path), found.error())));
  }
  if (!*found) return std::optional<RepositoryIdentity>();
  const std::filesystem::path common = std::move(**found);

  // Resolving symlinks makes different routes to one directory give the same key.
  auto canonical = std::filesystem::canonical(common, ec);
  if (ec) {
    return fail(DaemonError::sensor(fmt::format("canonicalize common dir {} for {}: {}", path_text(common),
                                                path_text(path), ec.message())));
  }
  RepositoryIdentity id;
  id.key = "gitcommondir:" + path_text(canonical);
  id.label = label_of(canonical);
  return std::optional<RepositoryIdentity>(std::move(id));
}

Result<std::optional<std::string>> RepositoryLinker::link(const std::filesystem::path& path) const {
  auto identity = resolve_repository_identity(path);
  if (!identity) return fail(identity.error());
  if (!*identity) return std::optional<std::string>();
  // Read, insert-or-ignore on the unique key, read again: racing linkers
  // (another process on the same ledger) all end with the first row's id.
  auto id = store::RepositoryStore(pool_).get_or_create((*identity)->key, (*identity)->label);
  // Store errors pass through, so an empty optional means just that there is no checkout.
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

}  // namespace dadid::daemon::repository
