/*
 * Reads the git_commit and git_merge rows of `events` and turns the JSON stored with each into a
 * Revision. revisions_between and revisions_in_repository_of only choose the worktree roots; both
 * end in revisions_in, which runs the query and passes the rows to revision. A call gives the
 * whole list or an error: too many rows, or one event that cannot be decoded, fails it all.
 * Nothing here writes to the store.
 */
#include "daemon/store/version_history.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dadid_protocol/event.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/store_rows.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::store {

namespace {

// Marks the values to which one cannot be added: `until` and `cap` are compared with it first,
// since signed overflow is undefined.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Whole-second UTC text of a window bound, never before the epoch.
std::string bound_text(std::int64_t secs) { return time::unix_secs_to_rfc3339(std::max<std::int64_t>(secs, 0)); }

}  // namespace

// Both failures name the event id, so one bad row can be found in the store. An event that decodes
// but has an unreadable time is an error too, since a revision without a time cannot be placed in
// a window.
Result<Revision> VersionHistoryStore::revision(std::string_view event_id, std::string_view event_json) {
  auto event = protocol::read_dadid_event(event_json);
  if (!event) {
    return fail(DaemonError::database(fmt::format("decode version history event {}: {}", event_id, event.error().text())));
  }
  auto secs = time::unix_secs_of(event->occurred_at);
  if (!secs) {
    return fail(DaemonError::database(
        fmt::format("version history event {} has an unparseable occurred_at: {}", event_id, event->occurred_at)));
  }
  return Revision{std::move(event->changed_paths), *secs};
}

Result<std::vector<Revision>> VersionHistoryStore::revisions_in(const std::vector<std::string>& worktree_roots,
                                                                std::int64_t since, std::int64_t until,
                                                                std::int64_t cap) const {
  std::vector<std::string> roots;
  for (const auto& r : worktree_roots) {
    if (!r.empty()) roots.push_back(r);
  }
  // Returns before a connection is taken, and keeps the IN list below from ever being empty.
  if (cap <= 0 || until < since || roots.empty()) return std::vector<Revision>{};

  // One second wider on each side than asked.
  const std::string lower = bound_text(since == std::numeric_limits<std::int64_t>::min() ? since : since - 1);
  // since 100 and until 200 give bounds for 99 and 201, and nothing trims the extra seconds off
  // the result. The extreme values stay as they are instead of wrapping.
  const std::string upper = bound_text(until == kMax ? until : until + 1);
  // Asks for one row more than allowed so that an overflow shows: with cap 500 the limit is 501,
  // and a 501st row means the window holds too much.
  const std::int64_t limit = cap == kMax ? cap : cap + 1;

  constexpr std::string_view kContext = "list version history";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // Only question marks are spliced into the text, one for each root; the values are bound below
  // in the same order: roots, lower, upper, limit.
  const std::string sql =
      "SELECT id, raw_json FROM events WHERE kind IN ('git_commit', 'git_merge') AND workspace_root IN (" +
      rows::placeholders(roots.size(), ",") +
      ") AND occurred_at >= ? AND occurred_at <= ? ORDER BY occurred_at ASC, id ASC LIMIT ?";
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(sql, std::string(kContext)));
  int index = 0;
  for (const auto& r : roots) {
    DADID_TRY(st.bind(++index, r));
  }
  DADID_TRY(st.bind(++index, lower));
  DADID_TRY(st.bind(++index, upper));
  DADID_TRY(st.bind(++index, limit));

  std::vector<std::pair<std::string, std::string>> stored;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) { stored.emplace_back(s.column_text(0), s.column_text(1)); }));
  // Checked before any JSON is decoded. `cap` is above 0 here, so the cast to unsigned keeps its
  // value.
  if (static_cast<std::uint64_t>(stored.size()) > static_cast<std::uint64_t>(cap)) {
    return fail(DaemonError::database(
        fmt::format("version history for {} between {} and {} exceeds the {}-revision cap; refusing to settle a "
                    "pause trial from a truncated window",
                    fmt::join(roots, ", "), since, until, cap)));
  }
  std::vector<Revision> out;
  out.reserve(stored.size());
  for (const auto& [id, json] : stored) {
    DADID_ASSIGN_OR_RETURN(auto rev, revision(id, json));
    out.push_back(std::move(rev));
  }
  return out;
}

Result<std::vector<std::string>> VersionHistoryStore::repository_roots_of(const std::string& worktree_root) const {
  // The inner scope gives the statement and connection back before RepositoryStore turns to the
  // same pool, so this call does not hold on to one while asking for more.
  std::optional<std::string> repository_id;
  {
    constexpr std::string_view kContext = "get checkout repository";
    DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
    DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT repository_id FROM repo_instances WHERE worktree_root = ?",
                                                  std::string(kContext)));
    DADID_TRY(st.bind(1, worktree_root));
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (row) repository_id = st.column_optional_text(0);
  }
  // Reached both when the checkout has no row and when its repository_id is NULL.
  if (!repository_id) return std::vector<std::string>{worktree_root};
  DADID_ASSIGN_OR_RETURN(auto roots, RepositoryStore(pool_).worktree_roots(*repository_id));
  // The asked root must be in the answer even if the repository's list lacks it: "/b" with "/a"
  // and "/c" gives "/a", "/b", "/c".
  if (std::find(roots.begin(), roots.end(), worktree_root) == roots.end()) {
    roots.push_back(worktree_root);
    std::sort(roots.begin(), roots.end());
  }
  return roots;
}

Result<std::vector<Revision>> VersionHistoryStore::revisions_in_repository_of(const std::string& worktree_root,
                                                                              std::int64_t since, std::int64_t until,
                                                                              std::int64_t cap) const {
  DADID_ASSIGN_OR_RETURN(auto roots, repository_roots_of(worktree_root));
  return revisions_in(roots, since, until, cap);
}

Result<std::vector<Revision>> VersionHistoryStore::revisions_between(const std::string& worktree_root,
                                                                     std::int64_t since, std::int64_t until,
                                                                     std::int64_t cap) const {
  // An empty root is dropped by revisions_in and so gives an empty list.
  return revisions_in({worktree_root}, since, until, cap);
}

}  // namespace dadid::daemon::store
