/*
 * Lists the project directories under a root, the .jsonl session files in each and, where
 * possible, the real path and git facts behind each directory name. discover_claude_projects
 * reads, sorts and caps the names, then passes them one by one to discover_project, which collects
 * the sessions and calls decode_project_dir_name. Encoding loses information, so decoding cannot
 * reverse it: it walks the real file system, encodes the names it meets and accepts a path when
 * exactly one fits. Git facts are read only for a project whose path was decoded.
 */
#include "dadid_capture/discover.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include "dadid_capture/libgit2.hpp"
#include "dadid_json/utf8.hpp"

namespace dadid::capture {

namespace fs = std::filesystem;

namespace {

std::string lossy_path_text(const fs::path& path) { return json::lossy_utf8(path.native()); }

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Directories already searched for a suffix without finding anything, by
// (device, inode, suffix length): the suffix is always a tail of the same
// name, so its length names it. Searching one again cannot find more, and
// symbolic-link loops would otherwise make the walk exponential.
using DeadEnds = std::set<std::tuple<dev_t, ino_t, std::size_t>>;

// Collects paths under base whose encoded form equals suffix, stopping at two because a second
// match already proves the name ambiguous. With base "/" and suffix "home-my-app", the directory
// home uses up "home-" and the search goes on in /home for "my-app", where my-app, my.app and
// my/app would all fit.
void resolve(const fs::path& base, std::string_view suffix, std::vector<fs::path>& candidates, DeadEnds& dead) {
  if (candidates.size() >= 2) return;
  if (suffix.empty()) {
    candidates.push_back(base);
    return;
  }
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) return;
  const auto key = std::make_tuple(st.st_dev, st.st_ino, suffix.size());
  if (dead.contains(key)) return;
  const std::size_t before = candidates.size();

  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) {
    dead.insert(key);
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;  // follows symbolic links
    std::string name = it->path().filename().native();
    if (!json::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  // Directory order depends on the file system; sorting makes the walk repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string encoded = encode_project_path(name);
    if (encoded.empty()) continue;
    if (encoded == suffix) {
      if (candidates.size() < 2) candidates.push_back(base / name);
    } else if (encoded.size() < suffix.size() && suffix.starts_with(encoded) && suffix[encoded.size()] == '-') {
      // The dash required after the prefix keeps "hom" from matching "home-app". Each level
      // removes at least two characters from the suffix, so the recursion ends even inside a
      // symbolic-link loop.
      resolve(base / name, suffix.substr(encoded.size() + 1), candidates, dead);
    }
    if (candidates.size() > 1) return;
  }
  // Recorded only when the whole search added nothing: a directory that did yield a candidate must
  // yield it again when reached by another link, so that the name counts as ambiguous.
  if (candidates.size() == before) dead.insert(key);
}

CaptureError io(std::string message) { return CaptureError::io(std::move(message)); }

CaptureResult<DiscoveredProject> discover_project(const fs::path& projects_dir, const std::string& name) {
  DiscoveredProject project;
  project.encoded_name = json::lossy_utf8(name);
  const fs::path dir = projects_dir / name;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io(fmt::format("read project dir {}: {}", lossy_path_text(dir), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::string stem = path.stem().native();
    if (!json::is_valid_utf8(stem)) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link named like a session fails the regular-file
    // test below and is passed over.
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(io(fmt::format("stat {}: {}", lossy_path_text(path), errno_text(errno))));
    }
    if (!S_ISREG(st.st_mode)) continue;
    DiscoveredSession session;
    session.session_id = std::move(stem);
    session.path = path;
    session.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is negative and would wrap to a huge unsigned value, so modified_at stays
    // unset.
    if (st.st_mtim.tv_sec >= 0) session.modified_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    project.sessions.push_back(std::move(session));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only ec tells a read error from a complete listing.
  if (ec) return std::unexpected(io(fmt::format("read session entry: {}", ec.message())));
  std::stable_sort(project.sessions.begin(), project.sessions.end(),
                   [](const DiscoveredSession& a, const DiscoveredSession& b) { return a.session_id < b.session_id; });
  // Cut after sorting, so the sessions kept are the ones with the smallest ids and not whichever
  // the file system listed first.
  if (project.sessions.size() > kMaxSessionsPerProject) {
    project.sessions_truncated = true;
    project.sessions.resize(kMaxSessionsPerProject);
  }
  project.decoded_path = decode_project_dir_name(project.encoded_name);
  project.decoded_ok = project.decoded_path.has_value();
  if (project.decoded_path) {
    const GitFacts facts = git_facts(*project.decoded_path);
    project.is_git_repo = facts.is_git_repo;
    project.commit_count = facts.commit_count;
  }
  return project;
}

}  // namespace

// Keeps ASCII letters and digits and turns each other character into one dash, so "my.app" and
// "my-app" both give "my-app", and a two-byte "é" gives a single dash.
std::string encode_project_path(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('-');
      const auto step = json::decode_utf8(name, i);
      i += step.length > 0 ? step.length : step.invalid;
    }
  }
  return out;
}

// The record of dead ends lives for one call, so a later call sees directories created in between.
void resolve_encoded_suffix(const fs::path& base, std::string_view suffix, std::vector<fs::path>& candidates) {
  DeadEnds dead;
  resolve(base, suffix, candidates, dead);
}

std::optional<fs::path> decode_project_dir_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  fs::path base;
  std::string_view rest;
  if (name.front() == '-') {
    if (name.size() == 1) return std::nullopt;
    base = "/";
    rest = name.substr(1);
  } else {
    const auto c = static_cast<unsigned char>(name[0]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The drive form needs a letter, two dashes standing for ":\" and at least one more character:
    // "C--Users" gives base "C:\" and rest "Users", while "C--" is refused.
    if (!letter || name.size() < 3 || name[1] != '-' || name[2] != '-' || name.size() == 3) return std::nullopt;
    base = fmt::format("{}:\\", name[0]);
    rest = name.substr(3);
  }
  std::vector<fs::path> candidates;
  resolve_encoded_suffix(base, rest, candidates);
  // No match and two matches are treated alike: an ambiguous name is left undecoded instead of
  // guessed.
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

GitFacts git_facts(const fs::path& project_path) {
  GitFacts facts;
  std::error_code ec;
  // Tests for existence, not for a directory, because .git is a plain file in a linked worktree.
  if (!fs::exists(project_path / ".git", ec) || ec) return facts;
  facts.is_git_repo = true;
  git::LibGit2 lib;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, project_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return facts;
  git_revwalk* walk = nullptr;
  std::optional<std::uint64_t> count;
  if (git_revwalk_new(&walk, repo) == 0 && git_revwalk_push_head(walk) == 0) {
    std::uint64_t n = 0;
    git_oid oid;
    int rc = 0;
    while ((rc = git_revwalk_next(&oid, walk)) == 0) ++n;
    // The count is set only when the walk reached its end; an error halfway leaves it empty
    // instead of giving a partial number.
    if (rc == GIT_ITEROVER) count = n;
  }
  git_revwalk_free(walk);
  git_repository_free(repo);
  facts.commit_count = count;
  return facts;
}

std::string project_sort_key(const DiscoveredProject& project) {
  return project.decoded_path ? lossy_path_text(*project.decoded_path) : project.encoded_name;
}

CaptureResult<DiscoveryReport> discover_claude_projects(const fs::path& projects_dir) {
  DiscoveryReport report;
  std::error_code ec;
  fs::directory_iterator it(projects_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    report.root_present = false;
    return report;
  }
  if (ec) {
    return std::unexpected(
        io(fmt::format("read claude projects dir {}: {}", lossy_path_text(projects_dir), ec.message())));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);  // a link is not a project
    if (type_ec) return std::unexpected(io(fmt::format("stat projects entry: {}", type_ec.message())));
    if (fs::is_directory(status)) names.push_back(it->path().filename().native());
  }
  if (ec) return std::unexpected(io(fmt::format("read projects entry: {}", ec.message())));
  std::sort(names.begin(), names.end());
  // The cap applies to encoded names, before any decoding, so projects beyond it cost no directory
  // walk.
  if (names.size() > kMaxProjects) {
    report.truncated = true;
    names.resize(kMaxProjects);
  }
  for (const auto& name : names) {
    auto project = discover_project(projects_dir, name);
    if (!project) return std::unexpected(project.error());
    report.projects.push_back(std::move(*project));
  }
  std::vector<std::string> keys;
  std::vector<std::size_t> order(report.projects.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    keys.push_back(project_sort_key(report.projects[i]));
  }
  // Sorts indexes over keys built once, instead of building key strings in each comparison.
  // Undecoded projects sort by their encoded name, so "-w-b" comes before "/w/a", as '-' is below
  // '/' in ASCII.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<DiscoveredProject> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(report.projects[i]));
  report.projects = std::move(sorted);
  return report;
}

}  // namespace dadid::capture
