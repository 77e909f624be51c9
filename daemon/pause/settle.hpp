#pragma once

// Settling pause trials: once a trial's 14-day window has closed, the
// version history of its workspace (every worktree of the repository) during
// that window says whether the paths it was about were reworked. Writes only
// through PauseTrialStore::record_outcome, which never overwrites a final
// outcome.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/version_history.hpp"

namespace dadid::daemon::pause::settle {

// The observation window after assigned_at (exclusive) through its end
// (inclusive), in seconds.
inline constexpr std::int64_t kWindowSecs = 1'209'600;
// Trials examined per pass.
inline constexpr std::int64_t kTrialsPerPass = 500;
// Revisions one window may hold; more fails rather than settle from a part.
inline constexpr std::int64_t kWindowRevisionCap = 50'000;

// The outcome of a trial from the revisions of its window: the first touched
// path changed twice or more within (assigned_secs, assigned_secs + window]
// makes it reworked; otherwise clean when some path changed once, and
// unmeasured when none did (no paths or no revisions included).
store::PauseOutcome judge(const std::vector<std::string>& touched_paths, std::int64_t assigned_secs,
                          const std::vector<store::Revision>& revisions);

// One pass over the trials awaiting an outcome, at `now` (RFC 3339). A
// trial without touched paths is unmeasured whatever the history holds, so
// its history is never read. Stops at the first failure; outcomes written
// before it stay. Answers how many outcomes this pass wrote.
Result<std::uint64_t> settle(const store::PauseTrialStore& trials, const store::VersionHistoryStore& history,
                             std::string_view now);

// A pass's result follows from the ledger and from which windows have
// closed: after a pass that wrote nothing, another finds the same until
// something is committed or the next window it passed over closes. The
// report is polled, and each pass reads the history of every trial left
// unmeasured; this keeps where the last quiet pass stood and skips the
// passes that could only find the same.
class QuietPasses {
 public:
  explicit QuietPasses(store::LedgerVersion version) : version_(std::move(version)) {}

  // As settle(), or 0 without a pass where one would write nothing.
  Result<std::uint64_t> settle(const store::PauseTrialStore& trials, const store::VersionHistoryStore& history,
                               std::string_view now);

  // Whether a pass at `now` would be skipped: the last pass wrote nothing,
  // nothing was committed since, and no window it passed over has closed.
  bool quiet(std::string_view now) const;

  // Passes made (for tests).
  std::uint64_t passes() const;

 private:
  // Whether the last quiet pass still holds at `version` and `now_secs`
  // (either unread counts as not); with `mu_` held.
  bool holds(const Result<std::int64_t>& version, const std::optional<std::int64_t>& now_secs) const;

  store::LedgerVersion version_;
  mutable std::mutex mu_;
  // The data version a pass that wrote nothing began at, and the first
  // instant (Unix seconds) a window it passed over closes.
  std::optional<std::int64_t> quiet_at_;
  std::int64_t next_due_secs_ = 0;
  std::uint64_t passes_ = 0;
};

}  // namespace dadid::daemon::pause::settle
