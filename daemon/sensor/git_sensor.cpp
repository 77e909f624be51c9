/*
 * Reports commits reachable from HEAD that are not reachable from a watermark, the id of the last
 * commit the caller has dealt with. A poll resolves HEAD, walks back from it with the watermark's
 * history hidden, keeps the oldest commits up to a limit and builds one event per commit, parents
 * before children. The commit's tree is compared with its first parent's to find the changed
 * paths, whose number and length are capped. No position is stored here: the caller moves the
 * watermark between polls.
 */
#include "daemon/sensor/git_sensor.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/base/unicode.hpp"
#include "daemon/sensor/git_read.hpp"
#include "daemon/base/text.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sensor {

namespace {

DaemonError sensor_error(std::string message) { return DaemonError::sensor(std::move(message)); }

// Accepts full-length ids only, so an abbreviated watermark is treated as missing instead of being
// parsed.
bool is_object_id(std::string_view text) {
  return text.size() == GIT_OID_HEXSZ &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Adds every folder above `path` ("a/b/c" gives "a" and "a/b"): libgit2
// reports files only, and a folder whose content changed counts as changed.
void add_with_folders(std::set<std::string>& out, const char* raw) {
  if (raw == nullptr) return;
  std::string path = lossy_utf8(raw);
  if (path.empty()) return;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // A slash at position 0 would give an empty folder name, so it is passed over.
    if (slash > 0) out.insert(path.substr(0, slash));
  }
  out.insert(std::move(path));
}

struct ChangedPaths {
  std::vector<std::string> kept;
  // Counted before the cap, which lets the caller tell that paths were left out and how many there
  // were.
  std::size_t total = 0;
};

// Either both the kept paths and the full count come back, or an error; a null old tree stands for
// an empty one.
Result<ChangedPaths> changed_paths(git_repository* repo, git_tree* old_tree, git_tree* new_tree) {
  git_diff_options opts;
  if (git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION) != 0) {
    return fail(sensor_error(fmt::format("tree changes platform: {}", git::last_git_error())));
  }
  git_diff* raw = nullptr;
  if (git_diff_tree_to_tree(&raw, repo, old_tree, new_tree, &opts) != 0) {
    return fail(sensor_error(fmt::format("tree diff: {}", git::last_git_error())));
  }
  git::Diff diff(raw);
  // The repository's own rename settings decide which path a move reports.
  if (git_diff_find_similar(diff.get(), nullptr) != 0) {
    return fail(sensor_error(fmt::format("tree diff: {}", git::last_git_error())));
  }
  std::set<std::string> paths;
  const std::size_t n = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    // The file counts once, by its path after the change; the folders on both
    // sides of a rename changed.
    add_with_folders(paths, d->new_file.path);
    if (d->old_file.path != nullptr && (d->new_file.path == nullptr ||
                                        std::string_view(d->old_file.path) != d->new_file.path)) {
      std::string old = lossy_utf8(d->old_file.path);
      // Only the folder part of the old path is added. Moving "a/d/x.c" to "b/x.c" gives "a",
      // "a/d", "b" and "b/x.c", four entries in total.
      if (auto slash = old.rfind('/'); slash != std::string::npos && slash > 0) {
        add_with_folders(paths, old.substr(0, slash).c_str());
      }
    }
  }
  ChangedPaths out;
  out.total = paths.size();
  // The set is sorted, so a capped list holds the first paths in byte order and is the same each
  // time for the same diff.
  for (const auto& p : paths) {
    if (out.kept.size() == kMaxChangedPaths) break;
    out.kept.emplace_back(cut_on_char_boundary(p, kMaxChangedPathBytes));
  }
  return out;
}

// Values shared by the events of one poll. The repository and sensor are borrowed and must outlive
// the context; the single observed_at gives the whole page the same observation time.
struct PollContext {
  git_repository* repo;
  const GitSensor* sensor;
  std::string workspace_root;
  std::string branch;
  std::string observed_at;
};

Result<protocol::DadidEvent> build_commit_event(const PollContext& ctx, const std::string& id) {
  git_oid oid;
  if (git_oid_fromstr(&oid, id.c_str()) != 0) {
    return fail(sensor_error(fmt::format("invalid sha {}: {}", id, git::last_git_error())));
  }
  git_object* raw_obj = nullptr;
  // Looked up as any type so that the check below can name the actual type in its error.
  if (git_object_lookup(&raw_obj, ctx.repo, &oid, GIT_OBJECT_ANY) != 0) {
    return fail(sensor_error(fmt::format("find object {}: {}", id, git::last_git_error())));
  }
  git::Object obj(raw_obj);
  if (git_object_type(obj.get()) != GIT_OBJECT_COMMIT) {
    return fail(sensor_error(fmt::format("not a commit {}: object is a {}", id,
                                         git_object_type2string(git_object_type(obj.get())))));
  }
  auto* commit = reinterpret_cast<git_commit*>(obj.get());

  const char* message = git_commit_message_raw(commit);
  std::string summary = commit_summary(message != nullptr ? message : "");

  // This check must come before git_commit_time, which reads the committer.
  if (git_commit_committer(commit) == nullptr) {
    return fail(sensor_error(fmt::format("commit time {}: no committer line", id)));
  }
  const std::int64_t committed = git_commit_time(commit);
  const unsigned parents = git_commit_parentcount(commit);

  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit) != 0) {
    return fail(sensor_error(fmt::format("commit tree: {}", git::last_git_error())));
  }
  git::Tree tree(raw_tree);

  // A root commit is compared with the empty tree, so every file counts.
  git::Tree old_tree;
  // Only the first parent is compared, so a merge lists what it changed relative to the branch it
  // was made on.
  if (parents > 0) {
    git_object* raw_parent = nullptr;
    if (git_object_lookup(&raw_parent, ctx.repo, git_commit_parent_id(commit, 0), GIT_OBJECT_ANY) != 0) {
      return fail(sensor_error(fmt::format("parent object: {}", git::last_git_error())));
    }
    git::Object parent(raw_parent);
    if (git_object_type(parent.get()) != GIT_OBJECT_COMMIT) {
      return fail(sensor_error(fmt::format("parent not commit: object is a {}",
                                           git_object_type2string(git_object_type(parent.get())))));
    }
    git_tree* raw_old = nullptr;
    if (git_commit_tree(&raw_old, reinterpret_cast<git_commit*>(parent.get())) != 0) {
      return fail(sensor_error(fmt::format("parent tree: {}", git::last_git_error())));
    }
    old_tree.reset(raw_old);
  }

  auto paths = changed_paths(ctx.repo, old_tree.get(), tree.get());
  if (!paths) return fail(paths.error());

  protocol::DadidEvent ev;
  const auto& instance = ctx.sensor->instance_id();
  // Built from the commit id without a timestamp, so reporting the same commit again under the
  // same instance id gives the same event id.
  ev.id = instance ? fmt::format("evt_git_{}_{}", *instance, id) : fmt::format("evt_git_{}", id);
  ev.kind = parents >= 2 ? protocol::DadidEventKind::kGitMerge : protocol::DadidEventKind::kGitCommit;
  // The time of occurrence is the committer's time, which can lie well before the observation time
  // when old commits arrive late.
  ev.occurred_at = time::unix_secs_to_rfc3339(committed);
  ev.observed_at = ctx.observed_at;
  ev.workspace_root = ctx.workspace_root;
  ev.repo = ctx.sensor->repo();
  ev.branch = ctx.branch;
  ev.commit = id;
  ev.summary = std::move(summary);
  ev.changed_paths = std::move(paths->kept);
  if (instance) ev.metadata["repo_instance_id"] = protocol::MetadataValue{*instance};
  // The total is recorded only when paths were dropped; without this key the list is complete in
  // number, though long paths may still be shortened.
  if (paths->total > kMaxChangedPaths) {
    ev.metadata["changed_paths_total"] = protocol::MetadataValue{static_cast<std::int64_t>(paths->total)};
    spdlog::info("changed_paths truncated to bound event payload repo={} commit={} total={} kept={}",
                 ctx.sensor->repo(), id, paths->total, kMaxChangedPaths);
  }
  return ev;
}

}  // namespace

Result<GitSensor> GitSensor::create(std::filesystem::path path, std::string repo) {
  auto opened = git::open_exact(path);
  if (!opened) return fail(sensor_error(fmt::format("cannot open repo at {}: {}", path_text(path), opened.error())));
  return GitSensor(std::move(path), std::move(repo));
}

GitSensor GitSensor::with_instance_id(std::string instance_id) && {
  instance_id_ = std::move(instance_id);
  return std::move(*this);
}

Result<PollOutcome> GitSensor::poll(const std::optional<std::string>& watermark) const {
  return poll_limited(watermark, kPollPageSize);
}

Result<std::string> GitSensor::head_commit_sha() const {
  auto repo = git::open_exact(path_);
  if (!repo) return fail(sensor_error(fmt::format("open repo: {}", repo.error())));
  git_oid oid;
  // A HEAD whose branch has no commit yet does not resolve, so that case is an error here and in
  // poll_limited.
  if (git_reference_name_to_id(&oid, repo->get(), "HEAD") != 0) {
    return fail(sensor_error(fmt::format("head_commit: {}", git::last_git_error())));
  }
  return git::oid_text(oid);
}

Result<PollOutcome> GitSensor::poll_limited(const std::optional<std::string>& watermark, std::size_t limit) const {
  auto opened = git::open_exact(path_);
  if (!opened) return fail(sensor_error(fmt::format("open repo: {}", opened.error())));
  git_repository* repo = opened->get();

  git_oid head_oid;
  if (git_reference_name_to_id(&head_oid, repo, "HEAD") != 0) {
    return fail(sensor_error(fmt::format("head_commit: {}", git::last_git_error())));
  }
  const std::string head = git::oid_text(head_oid);
  // Nothing new: returns before the walk is set up, with no events.
  if (watermark && *watermark == head) return PollOutcome{};

  auto branch = git::head_branch_name(repo);
  if (!branch) return fail(sensor_error(fmt::format("head: {}", branch.error())));

  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo) != 0) {
    return fail(sensor_error(fmt::format("rev_walk: {}", git::last_git_error())));
  }
  git::Revwalk walk(raw_walk);
  // Every commit before its parents: a page of the oldest pending commits
  // then holds every ancestor of its newest commit, so moving the watermark
  // there never hides a commit that was not reported.
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0 ||
      git_revwalk_push(walk.get(), &head_oid) != 0) {
    return fail(sensor_error(fmt::format("rev_walk: {}", git::last_git_error())));
  }
  if (watermark) {
    git_oid mark;
    git_object* found = nullptr;
    // The order matters: the text is checked, then parsed, then looked up. When all three succeed,
    // mark is filled in and can be used for the hide below.
    const bool present = is_object_id(*watermark) && git_oid_fromstr(&mark, watermark->c_str()) == 0 &&
                         git_object_lookup(&found, repo, &mark, GIT_OBJECT_ANY) == 0;
    // The lookup only proves the object exists. The pointer is still null when no lookup
    // succeeded, which git_object_free accepts.
    git_object_free(found);
    if (!present) {
      git_error_clear();
      spdlog::warn("sensor watermark object missing; resuming at HEAD (skipping unrecoverable gap) repo={} last_seen={}",
                   repo_, *watermark);
      // No events, but HEAD is handed back as the position to resume from; without it the next
      // poll would meet the same missing object.
      return PollOutcome{{}, head};
    }
    // Hides the watermark and all its ancestors, which leaves just the commits that came after it
    // or on other lines of history.
    if (git_revwalk_hide(walk.get(), &mark) != 0) {
      return fail(sensor_error(fmt::format("rev_walk: {}", git::last_git_error())));
    }
  }

  // A sliding window over a walk that runs from newest to oldest. With limit 2 and commits 5, 4,
  // 3, 2, 1 it ends holding 2 and 1 with remaining at 3; the next poll, with watermark 2, ends
  // holding 4 and 3. Memory stays bounded by the limit however long the history is.
  std::deque<git_oid> queue;
  std::size_t remaining = 0;
  for (;;) {
    git_oid next;
    const int rc = git_revwalk_next(&next, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return fail(sensor_error(fmt::format("walk item: {}", git::last_git_error())));
    queue.push_back(next);
    if (queue.size() > limit) {
      queue.pop_front();
      ++remaining;
    }
  }
  if (remaining > 0) {
    spdlog::info("sensor catch-up paging: oldest commits first; remainder on later ticks repo={} emitting={} remaining={}",
                 repo_, limit, remaining);
  }

  auto now = now_unix_secs();
  if (!now) return fail(now.error());
  PollContext ctx{repo, this, path_text(path_), *branch, time::unix_secs_to_rfc3339(*now)};
  PollOutcome out;
  out.events.reserve(queue.size());
  // The queue runs from newest to oldest, so reading it backwards puts parents ahead of their
  // children. In the example above, 1 is reported before 2.
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    auto ev = build_commit_event(ctx, git::oid_text(*it));
    // One commit that cannot be read fails the whole poll and drops the events already built, so
    // the caller never receives a page with a gap.
    if (!ev) return fail(ev.error());
    out.events.push_back(std::move(*ev));
  }
  return out;
}

Result<std::int64_t> now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means a clock set before 1970; it is reported as an error instead of
  // producing a negative timestamp.
  if (since.count() < 0) {
    return fail(sensor_error(fmt::format("system clock is before the Unix epoch: {}s before",
                                         -std::chrono::duration_cast<std::chrono::seconds>(since).count())));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Returns the first line that is not blank, trimmed: "\n  Fix bug \r\nbody" gives "Fix bug". A
// message with no such line gives an empty string.
std::string commit_summary(std::string_view raw_message) {
  const std::string text = lossy_utf8(raw_message);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = unicode::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The early return ensures that text[max_bytes] exists. Bytes of the form 10xxxxxx continue a
  // UTF-8 character, so the cut moves back to a character's first byte: "aé" is 3 bytes, and with
  // a limit of 2 the cut moves from 2 to 1, leaving "a". The result is a view into the argument
  // and must not outlive it.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace dadid::daemon::sensor
