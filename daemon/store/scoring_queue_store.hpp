#pragma once

// The scoring loop's ledger tables: one job per session (`scoring_jobs`), the
// provider calls of each UTC date (`scoring_calls`) and one score per scored
// turn (`turn_scores`). Every failure is a database error naming its step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/turn_score.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::store {

// A job is claimable only while its attempts stay below this.
inline constexpr std::int64_t kMaxScoringAttempts = 3;
// `recent_outcomes` never reads more rows than this.
inline constexpr std::int64_t kMaxRecentOutcomes = 50;

// The enqueue statement; the session-event intake runs it inside its own
// batch, so it is shared rather than repeated.
inline constexpr std::string_view kEnqueueScoringJobSql =
    "INSERT INTO scoring_jobs (session_id, state, enqueued_at) VALUES (?, ?, ?) ON CONFLICT(session_id) DO UPDATE "
    "SET state = ?, enqueued_at = ?, waiting_for_substance = 0, skip_reason = NULL, attempts = CASE WHEN "
    "scoring_jobs.state = 'failed' THEN scoring_jobs.attempts ELSE 0 END";

// Binds the enqueue statement's five parameters.
Result<void> bind_enqueue(Statement& st, std::string_view session_id, std::string_view now);

struct ActiveJob {
  std::string session_id;
  std::string state;
  bool waiting_for_substance = false;
  friend bool operator==(const ActiveJob&, const ActiveJob&) = default;
};

struct ScoringOutcome {
  std::string session_id;
  std::string state;
  std::string finished_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> score;
  std::optional<std::string> level;
  friend bool operator==(const ScoringOutcome&, const ScoringOutcome&) = default;
};

struct QueueCounts {
  std::int64_t queued = 0;
  std::int64_t processing = 0;
  std::int64_t scored = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t waiting_for_substance = 0;
  friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};

struct LastFailure {
  std::string session_id;
  std::string last_error;
  std::string finished_at;
  friend bool operator==(const LastFailure&, const LastFailure&) = default;
};

// How a finished attempt ended.
enum class FinishState { kScored, kFailed };

class ScoringQueueStore {
 public:
  explicit ScoringQueueStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<void> enqueue(std::string_view session_id, std::string_view now) const;
  // The oldest claimable job, now processing with one more attempt.
  Result<std::optional<std::string>> claim_next(std::string_view now) const;
  Result<std::int64_t> reset_stuck() const;
  // One claimed ("processing") job back to "queued" as it was before the
  // claim (its attempt not counted).
  Result<void> requeue(std::string_view session_id) const;
  Result<void> defer_for_substance(std::string_view session_id, std::string_view now) const;
  Result<void> skip(std::string_view session_id, std::string_view finished_at, std::string_view reason) const;
  // The outcome and the date's provider calls, in one transaction.
  Result<void> finish(std::string_view session_id, FinishState state, std::string_view finished_at,
                      const std::optional<std::string>& last_error, std::string_view utc_date,
                      std::uint32_t calls) const;
  Result<QueueCounts> counts() const;
  Result<std::vector<ActiveJob>> active_job_states() const;
  Result<std::vector<std::pair<std::string, std::int64_t>>> skip_reason_counts() const;
  Result<std::optional<LastFailure>> last_failure() const;
  Result<std::vector<ScoringOutcome>> recent_outcomes(std::int64_t limit) const;
  Result<std::optional<std::string>> processing_session() const;
  Result<std::int64_t> calls_today(std::string_view utc_date) const;
  // Scored jobs whose finish time falls on `local_day` in `zone`.
  Result<std::int64_t> scored_on(std::string_view local_day, local_day::Zone zone) const;

 private:
  LedgerPool pool_;
};

class TurnScoreStore {
 public:
  explicit TurnScoreStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<void> upsert_scores(std::string_view session_id, const std::vector<TurnScore>& scores,
                             std::string_view scored_at) const;
  Result<std::vector<TurnScore>> list_scores(std::string_view session_id) const;
  // The newest scored_at of the session's rows; nothing when it has none.
  Result<std::optional<std::string>> latest_scored_at(std::string_view session_id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
