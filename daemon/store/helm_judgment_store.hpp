#pragma once

// Helm judgments: one current row per session (re-judging overwrites it) and
// an append-only history, so a day keeps the judgments made on it. Every
// judgment records the origin-gate ruleset that produced it; judgments from
// before the gate (version 0) are left out of every average, and a one-time
// repair at start-up schedules their sessions for re-scoring.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_protocol/helm_rubric.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::store {

namespace helm_judgments {
// The current origin-gate ruleset; every judgment written now carries it.
inline constexpr std::int64_t kOriginGateVersion = 1;
// Sessions scheduled per repair transaction.
inline constexpr std::int64_t kGateRepairBatch = 500;
// The scoring queue's attempt ceiling: a queued job below it is claimable.
inline constexpr std::int64_t kScoringAttemptCeiling = 3;
// Judgments read per requested day by `daily_stats`.
inline constexpr std::int64_t kDailyRowsPerDay = 50;
}  // namespace helm_judgments

struct StoredHelmJudgment {
  std::string rubric_version;
  std::optional<std::int64_t> score;
  std::optional<std::string> level;
  std::int64_t p_count = 0;
  std::int64_t n_count = 0;
  bool insufficient_evidence = false;
  std::string verdicts_json;
  std::string judged_at;

  friend bool operator==(const StoredHelmJudgment&, const StoredHelmJudgment&) = default;
};

struct JudgmentPoint {
  std::string session_id;
  std::optional<std::int64_t> score;
  std::string level;  // empty when NULL
  std::string judged_at;

  friend bool operator==(const JudgmentPoint&, const JudgmentPoint&) = default;
};

struct ProjectJudgment {
  std::string session_id;
  std::optional<std::string> repo;
  std::optional<std::string> worktree_path;
  std::optional<std::int64_t> score;
  std::optional<std::string> level;
  bool insufficient_evidence = false;
  std::string judged_at;

  friend bool operator==(const ProjectJudgment&, const ProjectJudgment&) = default;
};

struct DailyStat {
  std::string day;  // YYYY-MM-DD
  std::optional<double> average_score;
  std::int64_t sessions = 0;

  friend bool operator==(const DailyStat&, const DailyStat&) = default;
};

// One history row as `daily_stats` reads it.
struct HistoryScore {
  std::string session_id;
  std::optional<std::int64_t> score;
  std::string judged_at;
};

// The day fold of `daily_stats` over history rows given newest first: a
// session counts once per local day, with its newest score of that day; the
// `days` most recent days remain, oldest first; the average is over the
// scores present (none when no session of the day has one). A time that
// cannot be placed on a local day fails the fold.
Result<std::vector<DailyStat>> fold_daily_stats(const std::vector<HistoryScore>& newest_first, std::int64_t days,
                                                local_day::Zone zone);

// (session id, rubric item ids judged N), newest judgment first.
using DailyNegativeItems = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The ids of the items judged N in a stored verdicts text, as a compact JSON
// array (["Q4","Q7"]); "[]" for a text that is not an array of pairs.
std::string negative_item_ids_json(std::string_view verdicts_json);

class HelmJudgmentStore {
 public:
  explicit HelmJudgmentStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<StoredHelmJudgment>> get(std::string_view session_id) const;

  // Overwrites the session's current judgment, then appends the history row.
  // The two are separate statements: a failed history append leaves the
  // current row already updated (it only thins the day views).
  Result<void> upsert(std::string_view session_id, const protocol::HelmJudgment& judgment,
                      std::string_view verdicts_json, std::string_view judged_at,
                      const std::optional<std::string>& judge_provider,
                      const std::optional<std::string>& judge_model) const;

  // Scored current judgments, newest first.
  Result<std::vector<JudgmentPoint>> history(std::int64_t limit) const;
  // Current judgments with the session's repository and worktree, newest first.
  Result<std::vector<ProjectJudgment>> project_judgments(std::int64_t limit) const;

  // The `days` most recent local days with gated judgments, oldest first; a
  // session counts once per day, with its newest judgment of that day.
  Result<std::vector<DailyStat>> daily_stats(std::int64_t days, local_day::Zone zone) const;
  // Every judgment (gated or not) made on the local day, newest first.
  Result<DailyNegativeItems> daily_negative_items(std::string_view day, local_day::Zone zone) const;

  // Schedules every session whose judgment predates the origin gate for
  // re-scoring, once: resets its finished job or queues a new one at the old
  // judgment's time, marking the session in the same transaction. Running or
  // claimable jobs are left alone. Returns the number of sessions scheduled.
  // `stop`, when given, is asked between batches: a run stopped early leaves
  // the rest to the next start, which selects only sessions not yet marked.
  Result<std::uint64_t> requeue_stale_gate_judgments(const std::function<bool()>& stop = {}) const;

  // Marks the session as scheduled for the current gate, on the caller's
  // open transaction.
  static Result<void> mark_requeued(Connection& tx, std::string_view session_id);

 private:
  Result<std::uint64_t> requeue_finished_jobs() const;
  Result<std::uint64_t> queue_unjobbed() const;

  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
