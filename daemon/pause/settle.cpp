/*
 * Turns trials whose observation window has closed into recorded outcomes by counting the
 * revisions that changed their paths. A pass fetches a batch of candidates, reads history where a
 * trial has both paths and a workspace, lets judge decide, and records a result that differs from
 * the stored one. Both settle functions share that pass; the QuietPasses one also remembers, under
 * a mutex, the ledger version and next closing time of a pass that wrote nothing, so repeated
 * calls can answer 0 without reading history.
 */
#include "daemon/pause/settle.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pause::settle {

namespace pj = dadid::json;

namespace {

// Whether the trial's window is still open or its row is not one to settle.
bool awaiting(const store::PauseTrialRow& trial) {
  if (!trial.outcome) return true;
  // An unmeasured outcome is looked at again as long as the workspace is known, since history may
  // still turn up for it; without a workspace no history can be read and the answer would stay the
  // same.
  return *trial.outcome == pj::to_wire(store::PauseOutcome::kUnmeasured) && trial.workspace_root.has_value();
}

}  // namespace

store::PauseOutcome judge(const std::vector<std::string>& touched_paths, std::int64_t assigned_secs,
                          const std::vector<store::Revision>& revisions) {
  const std::int64_t window_end = assigned_secs + kWindowSecs;
  bool touched_once = false;
  for (const auto& path : touched_paths) {
    std::uint64_t count = 0;
    for (const auto& rev : revisions) {
      // With assigned_secs 1000 the window ends at 1210600: a revision at 1000 is skipped, one at
      // 1001 or at 1210600 counts.
      if (rev.occurred_at <= assigned_secs || rev.occurred_at > window_end) continue;
      if (std::find(rev.changed_paths.begin(), rev.changed_paths.end(), path) != rev.changed_paths.end()) ++count;
    }
    // One path needs two revisions of its own; two paths changed once each still come out clean.
    if (count >= 2) return store::PauseOutcome::kReworked;
    touched_once = touched_once || count == 1;
  }
  return touched_once ? store::PauseOutcome::kClean : store::PauseOutcome::kUnmeasured;
}

namespace {

struct Pass {
  std::uint64_t written = 0;
  // The first close of a window still open, or none.
  std::int64_t next_due_secs = std::numeric_limits<std::int64_t>::max();
};

Result<Pass> pass(const store::PauseTrialStore& trials, const store::VersionHistoryStore& history,
                  std::string_view now) {
  DADID_ASSIGN_OR_RETURN(const auto pending, trials.trials_awaiting_outcome(kTrialsPerPass));
  const auto now_secs = time::unix_secs_of(now);
  if (!now_secs) return fail(DaemonError::database(fmt::format("settle pause trials: unparseable now {}", now)));

  Pass out;
  auto& written = out.written;
  for (const auto& trial : pending) {
    if (!awaiting(trial)) continue;
    const auto assigned_secs = time::unix_secs_of(trial.assigned_at);
    if (!assigned_secs) {
      return fail(DaemonError::database(
          fmt::format("pause trial {} has an unparseable assigned_at: {}", trial.id, trial.assigned_at)));
    }
    if (*now_secs < *assigned_secs + kWindowSecs) {
      out.next_due_secs = std::min(out.next_due_secs, *assigned_secs + kWindowSecs);
      continue;
    }

    // A trial about no path cannot be measured; reading its history would
    // only risk the cap error on every later report.
    store::PauseOutcome outcome = store::PauseOutcome::kUnmeasured;
    if (!trial.touched_paths.empty() && trial.workspace_root) {
      DADID_ASSIGN_OR_RETURN(const auto revisions,
                             history.revisions_in_repository_of(*trial.workspace_root, *assigned_secs,
                                                                *assigned_secs + kWindowSecs, kWindowRevisionCap));
      outcome = judge(trial.touched_paths, *assigned_secs, revisions);
    }
    // Judging an unmeasured trial unmeasured again writes nothing, which is what lets a pass end
    // with zero writes. A trial with no outcome yet compares unequal to any wire value, so its
    // first result is recorded.
    if (trial.outcome == pj::to_wire(outcome)) continue;
    DADID_TRY(trials.record_outcome(trial.id, outcome, now));
    ++written;
  }
  return out;
}

}  // namespace

Result<std::uint64_t> settle(const store::PauseTrialStore& trials, const store::VersionHistoryStore& history,
                             std::string_view now) {
  DADID_ASSIGN_OR_RETURN(const auto done, pass(trials, history, now));
  return done.written;
}

Result<std::uint64_t> QuietPasses::settle(const store::PauseTrialStore& trials,
                                          const store::VersionHistoryStore& history, std::string_view now) {
  // Read before the pass: a commit made while it runs is seen next time.
  const auto version = version_.current();
  const auto now_secs = time::unix_secs_of(now);
  {
    // The lock is released before the pass, so its store reads do not block quiet() or passes();
    // two callers may therefore run passes at the same time.
    std::lock_guard lock(mu_);
    if (holds(version, now_secs)) return std::uint64_t{0};
    ++passes_;
  }
  DADID_ASSIGN_OR_RETURN(const auto done, pass(trials, history, now));
  std::lock_guard lock(mu_);
  if (version && done.written == 0) {
    quiet_at_ = *version;
    next_due_secs_ = done.next_due_secs;
  } else {
    quiet_at_.reset();
  }
  return done.written;
}

bool QuietPasses::holds(const Result<std::int64_t>& version, const std::optional<std::int64_t>& now_secs) const {
  // The strict comparison matches the one in pass: at the closing second itself the window counts
  // as closed, so a new pass is due.
  return version && now_secs && quiet_at_ == *version && *now_secs < next_due_secs_;
}

bool QuietPasses::quiet(std::string_view now) const {
  const auto version = version_.current();
  const auto now_secs = time::unix_secs_of(now);
  std::lock_guard lock(mu_);
  return holds(version, now_secs);
}

std::uint64_t QuietPasses::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

}  // namespace dadid::daemon::pause::settle
