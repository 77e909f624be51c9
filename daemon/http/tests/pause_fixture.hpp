#pragma once

// Ledger rows the pause routes read, written straight into a ledger file:
// commits of a worktree as `git_commit` events, trials, budget rows and
// settings. Shared by the pause route tests and the pause benchmark.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::testfix {

struct Commit {
  std::int64_t at = 0;  // Unix seconds
  std::vector<std::string> paths;
};

// The commits as `git_commit` events of `root`, in one transaction; ids are
// `{prefix}{index}`.
inline Result<void> add_commits(const store::LedgerPool& pool, const std::string& root, const std::vector<Commit>& commits,
                        const std::string& prefix = "c") {
  return pool.with_transaction([&](store::Connection& tx) -> Result<void> {
    for (std::size_t i = 0; i < commits.size(); ++i) {
      protocol::DadidEvent e;
      e.id = prefix + std::to_string(i);
      e.kind = protocol::DadidEventKind::kGitCommit;
      e.occurred_at = time::unix_secs_to_rfc3339(commits[i].at);
      e.observed_at = e.occurred_at;
      e.workspace_root = root;
      e.repo = "app";
      e.branch = "main";
      e.summary = e.id;
      e.changed_paths = commits[i].paths;
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), false));
    }
    return {};
  });
}

// `n` commits of `paths` spread one second apart, from `first` on.
inline std::vector<Commit> commit_run(std::int64_t first, std::size_t n, const std::vector<std::string>& paths) {
  std::vector<Commit> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({first + static_cast<std::int64_t>(i), paths});
  return out;
}

// One trial row as the slot claim writes it (outcome optional).
struct TrialRow {
  std::string session_id;
  std::string trigger_kind = "accept_run_unread";
  std::string assignment = "shown";
  std::string touched_paths = "[]";
  std::optional<std::string> workspace_root;
  std::string assigned_at;
  std::string local_day;
  std::optional<std::string> outcome;
};

inline std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

inline std::string insert_trial_sql(const TrialRow& t) {
  const std::string prefix = t.assignment == "discarded" ? "pd_" : "pt_";
  return "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, workspace_root, "
         "assigned_at, local_day, outcome) VALUES (" +
         sql_text(prefix + t.session_id + "_" + t.trigger_kind) + ", " + sql_text(t.session_id) + ", " +
         sql_text(t.trigger_kind) + ", " + sql_text(t.assignment) + ", " + sql_text(t.touched_paths) + ", " +
         sql_text(t.workspace_root) + ", " + sql_text(t.assigned_at) + ", " + sql_text(t.local_day) + ", " +
         sql_text(t.outcome) + ");";
}

}  // namespace dadid::daemon::http::testfix
