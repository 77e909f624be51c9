/*
 * Builds the one status line for the hosted workspace. The detail starts with the workspace id,
 * and each problem found is appended after a semicolon: a refused URL, unreadable health, then one
 * part per task and one for the session stream. Health rows are read once and handed to the
 * helpers, which add live counts from the store. Trouble shows only in the text, since the check's
 * status is Info on every path.
 */
#include <fmt/format.h>

#include "daemon/status/status.hpp"
#include "daemon/store/stream_queue.hpp"
#include "daemon/store/workspace_sync_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::status {

namespace {

// Queries are passed kCountCap + 1, because a limit of exactly the cap could not tell 10,000 from
// more: 10,000 prints as "10000", 10,001 as "10000+".
constexpr std::int64_t kCountCap = 10'000;

std::string count_text(std::int64_t n) { return n > kCountCap ? "10000+" : std::to_string(n); }

// One task's trouble, or nothing when it has none.
std::optional<std::string> task_part(const store::WorkspaceSyncStore& store, const std::string& workspace_id,
                                     const std::string& task, const std::optional<store::SyncHealth>& health) {
  std::vector<std::string> pieces;
  const bool failing = health && health->failures_in_a_row > 0;
  if (failing) {
    // The -1 survives for a task that is neither events nor feedback, so no waiting piece is
    // printed for it. A real count of 0 is printed, and a failed query just leaves the piece out.
    Result<std::int64_t> waiting = std::int64_t{-1};
    if (task == "events") waiting = store.events_waiting(kCountCap + 1);
    if (task == "feedback") waiting = store.feedback_waiting(workspace_id, kCountCap + 1);
    if (waiting && *waiting >= 0) pieces.push_back(count_text(*waiting) + " waiting");
  }
  // Read even when the task is not failing, so parked items alone are enough to make the task show
  // up.
  if (auto parked = store.parked_count(workspace_id, task, kCountCap + 1); parked && *parked > 0) {
    pieces.push_back(count_text(*parked) + " parked");
  }
  if (failing) {
    pieces.push_back(fmt::format("failing since {} ({} {}): {}", health->failing_since.value_or("?"),
                                 health->failures_in_a_row, health->failures_in_a_row == 1 ? "try" : "tries",
                                 health->last_error.value_or("")));
  }
  if (pieces.empty()) return std::nullopt;
  return fmt::format("{}: {}", task, fmt::join(pieces, ", "));
}

// The session stream: what waits, what backs off and why, what waits for its
// session to end, and the task's own failure (the hosted side unavailable).
std::optional<std::string> sessions_part(const store::LedgerPool& pool, const std::string& workspace_id,
                                         const std::optional<store::SyncHealth>& health) {
  std::vector<std::string> pieces;
  auto counts = store::StreamQueue(pool).counts(workspace_id, time::now_rfc3339_millis());
  // An empty result would read as no trouble, so a failed read gets its own text and returns
  // before the health failure is looked at.
  if (!counts) return "sessions: queue unreadable: " + counts.error().display();
  if (counts->waiting > 0) pieces.push_back(count_text(counts->waiting) + " waiting");
  if (counts->backing_off > 0) {
    pieces.push_back(fmt::format("{} backing off: {}", count_text(counts->backing_off),
                                 counts->last_error.value_or("")));
  }
  if (counts->waiting_for_end > 0) pieces.push_back(count_text(counts->waiting_for_end) + " waiting for end");
  if (health && health->failures_in_a_row > 0) {
    pieces.push_back(fmt::format("failing since {} ({} {}): {}", health->failing_since.value_or("?"),
                                 health->failures_in_a_row, health->failures_in_a_row == 1 ? "try" : "tries",
                                 health->last_error.value_or("")));
  }
  if (pieces.empty()) return std::nullopt;
  return fmt::format("sessions: {}", fmt::join(pieces, ", "));
}

}  // namespace

Check workspace_check(const config::Config& config, const store::LedgerPool* pool) {
  if (!config.workspace) return Check::make("workspace", CheckStatus::Info, "local-only (hosted is opt-in)");
  const auto& workspace = *config.workspace;
  std::string detail = "connected: " + workspace.id;
  std::vector<std::string> parts;
  if (auto problem = config::control_plane_url_problem(workspace.control_plane_url)) {
    parts.push_back("control_plane_url refused: " + *problem);
  }
  if (pool) {
    const store::WorkspaceSyncStore store(*pool);
    // Both tasks are seeded without health so that their parked counts are still looked up when
    // they have no row or the health read fails. Rows of other tasks are added beside them.
    std::map<std::string, std::optional<store::SyncHealth>> tasks = {{"events", std::nullopt},
                                                                     {"feedback", std::nullopt}};
    if (auto rows = store.health_all(workspace.id)) {
      for (auto& row : *rows) tasks[row.task] = row;
    } else {
      parts.push_back("sync health unreadable: " + rows.error().display());
    }
    std::optional<store::SyncHealth> sessions;
    // Taken out of the map so that task_part does not report the sessions a second time. Without a
    // row the stream's counts are still checked below.
    if (auto it = tasks.find("sessions"); it != tasks.end()) {
      sessions = it->second;
      tasks.erase(it);
    }
    for (const auto& [task, health] : tasks) {
      if (auto part = task_part(store, workspace.id, task, health)) parts.push_back(*part);
    }
    if (auto part = sessions_part(*pool, workspace.id, sessions)) parts.push_back(*part);
  }
  // For example "connected: w1; events: 12 waiting, 2 parked, failing since T (1 try): timeout".
  for (const auto& part : parts) detail += "; " + part;
  return Check::make("workspace", CheckStatus::Info, detail);
}

}  // namespace dadid::daemon::status
