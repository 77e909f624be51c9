/*
 * Runs the queue of sessions to be scored, counts the scoring calls per day and stores the score
 * of each turn. Claiming moves a queued job to processing and uses up an attempt; from there it is
 * finished as scored or failed, skipped, deferred, or put back in the queue. Jobs are addressed by
 * session id, and their whole state lives in the database, so the steps of one job may run on
 * different connections. The other queue methods are reads that report on the jobs without
 * changing them.
 */
#include "daemon/store/scoring_queue_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

std::string_view state_text(FinishState s) { return s == FinishState::kScored ? "scored" : "failed"; }

// No row reads as 0, so a day without a recorded call needs no row of its own.
Result<std::int64_t> single_int(const LedgerPool& pool, std::string_view context, std::string_view sql,
                                std::string_view arg) {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool, context, sql, arg));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  return row ? q.st.column_int64(0) : 0;
}

}  // namespace

// The placeholders are positional, so the state and the time are bound twice. The order here must
// match kEnqueueScoringJobSql.
Result<void> bind_enqueue(Statement& st, std::string_view session_id, std::string_view now) {
  return st.bind_all(session_id, std::string_view("queued"), now, std::string_view("queued"), now);
}

Result<void> ScoringQueueStore::enqueue(std::string_view session_id, std::string_view now) const {
  constexpr std::string_view kContext = "enqueue scoring job";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kEnqueueScoringJobSql, std::string(kContext)));
  DADID_TRY(bind_enqueue(st, session_id, now));
  return st.run();
}

// Choosing and marking the job share one transaction, so a second claimer cannot take the same job
// in between. The result is empty when nothing can be claimed.
Result<std::optional<std::string>> ScoringQueueStore::claim_next(std::string_view now) const {
  std::optional<std::string> claimed;
  DADID_TRY(rows::transaction(pool_, {"begin claim", "commit claim"}, [&](Connection& tx) -> Result<void> {
    // A queued job is passed over while it waits for substance or once its attempts reach the
    // limit, though its state still reads queued. The oldest goes first, and the session id
    // settles equal times.
    DADID_ASSIGN_OR_RETURN(
        auto sel,
        tx.prepare(
            "SELECT session_id FROM scoring_jobs WHERE state = ? AND attempts < ? AND waiting_for_substance = 0 ORDER "
            "BY enqueued_at ASC, session_id ASC LIMIT 1",
            "select claimable job"));
    DADID_TRY(sel.bind_all(std::string_view("queued"), kMaxScoringAttempts));
    DADID_ASSIGN_OR_RETURN(auto row, sel.step());
    if (!row) return {};
    claimed = sel.column_text(0);
    // The attempt is counted at the claim and not at the end, so a run that dies halfway has still
    // used one. If this update or the commit fails, the error is returned and the session picked
    // above is not handed out.
    DADID_ASSIGN_OR_RETURN(
        auto upd,
        tx.prepare("UPDATE scoring_jobs SET state = ?, started_at = ?, attempts = attempts + 1 WHERE session_id = ?",
                   "mark processing"));
    DADID_TRY(upd.bind_all(std::string_view("processing"), now, *claimed));
    return upd.run();
  }));
  return claimed;
}

// Takes every processing job, however recently it was claimed, so a scorer still at work would
// have its job offered again. Attempts are kept, which lets a job that gets stuck repeatedly reach
// the limit.
Result<std::int64_t> ScoringQueueStore::reset_stuck() const {
  DADID_ASSIGN_OR_RETURN(auto q,
                         rows::query(pool_, "reset stuck jobs", "UPDATE scoring_jobs SET state = ? WHERE state = ?",
                                     std::string_view("queued"), std::string_view("processing")));
  DADID_TRY(q.st.run());
  // The count belongs to the connection that ran the update, so it has to be read from that same
  // one.
  return q.conn->changes();
}

// Gives back the attempt that the claim used: a job claimed at 1 went to 2 and returns to 1, and
// the count does not drop below 0. A job that is no longer processing is left unchanged, and the
// call still succeeds.
Result<void> ScoringQueueStore::requeue(std::string_view session_id) const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "requeue job",
                                             "UPDATE scoring_jobs SET state = ?, attempts = "
                                             "MAX(attempts - 1, 0) WHERE session_id = ? AND state = ?",
                                             std::string_view("queued"), session_id, std::string_view("processing")));
  DADID_TRY(q.st.run());
  return {};
}

// The waiting flag keeps claim_next from picking the job although it is queued. Its attempts start
// over, and the new enqueue time moves it behind jobs that were queued earlier.
Result<void> ScoringQueueStore::defer_for_substance(std::string_view session_id, std::string_view now) const {
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(pool_, "defer scoring job",
                  "UPDATE scoring_jobs SET state = ?, waiting_for_substance = 1, attempts = 0, last_error = NULL, "
                  "enqueued_at = ? WHERE session_id = ?",
                  std::string_view("queued"), now, session_id));
  return q.st.run();
}

// Sets a finish time as well, but recent_outcomes selects by state and so leaves skipped jobs out.
Result<void> ScoringQueueStore::skip(std::string_view session_id, std::string_view finished_at,
                                     std::string_view reason) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "skip scoring job",
                          "UPDATE scoring_jobs SET state = ?, finished_at = ?, skip_reason = ?, attempts = 0, "
                          "last_error = NULL WHERE session_id = ?",
                          std::string_view("skipped"), finished_at, reason, session_id));
  return q.st.run();
}

// The outcome and the day's call count are saved together or not at all. Calls of a failed job
// count as well.
Result<void> ScoringQueueStore::finish(std::string_view session_id, FinishState state, std::string_view finished_at,
                                       const std::optional<std::string>& last_error, std::string_view utc_date,
                                       std::uint32_t calls) const {
  return rows::transaction(pool_, {"begin finish", "commit finish"}, [&](Connection& tx) -> Result<void> {
    DADID_ASSIGN_OR_RETURN(
        auto upd,
        tx.prepare(
            "UPDATE scoring_jobs SET state = ?, finished_at = ?, last_error = ?, attempts = CASE WHEN ? = 'scored' "
            "THEN 0 ELSE attempts END WHERE session_id = ?",
            "finish job"));
    // The state is bound twice, once for the column and once for the CASE: a job with 2 attempts
    // ends with 0 when scored and stays at 2 when failed. An empty last_error clears an earlier
    // one.
    DADID_TRY(upd.bind_all(state_text(state), finished_at, last_error, state_text(state), session_id));
    DADID_TRY(upd.run());
    // The first finish of a day inserts its number and later ones add to it: 3 calls and then 2
    // give 5.
    DADID_ASSIGN_OR_RETURN(auto count, tx.prepare("INSERT INTO scoring_calls (utc_date, calls) VALUES (?, ?) ON "
                                                  "CONFLICT(utc_date) DO UPDATE SET calls = calls "
                                                  "+ ?",
                                                  "count call"));
    const auto n = static_cast<std::int64_t>(calls);
    DADID_TRY(count.bind_all(utc_date, n, n));
    return count.run();
  });
}

Result<QueueCounts> ScoringQueueStore::counts() const {
  QueueCounts out;
  {
    // The inner block ends the first query, and its hold on a connection, before the second one
    // asks the pool for its own.
    DADID_ASSIGN_OR_RETURN(
        auto q, rows::query(pool_, "queue counts", "SELECT state, COUNT(*) AS n FROM scoring_jobs GROUP BY state"));
    DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
      const auto state = s.column_text(0);
      const auto n = s.column_int64(1);
      // A state without jobs yields no group and keeps the struct's initial value. A state text
      // not listed here is ignored.
      if (state == "queued")
        out.queued = n;
      else if (state == "processing")
        out.processing = n;
      else if (state == "scored")
        out.scored = n;
      else if (state == "failed")
        out.failed = n;
      else if (state == "skipped")
        out.skipped = n;
    }));
  }
  // These jobs are not a separate state: a deferred job is queued too, so with 5 queued and 2 of
  // them deferred, queued reads 5 and waiting reads 2.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "waiting counts",
                                             "SELECT COUNT(*) FROM scoring_jobs WHERE waiting_for_substance = 1"));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  out.waiting_for_substance = row ? q.st.column_int64(0) : 0;
  return out;
}

// Active means anything but scored, so ended jobs are included: failed, processing and queued sort
// before 'scored', and skipped after it.
Result<std::vector<ActiveJob>> ScoringQueueStore::active_job_states() const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "active job states",
                          // The two ranges of the state index either side of 'scored' (state is
                          // never NULL), then sorted: the unscored jobs are read, not every job in
                          // id order until 200 unscored ones turn up.
                          "SELECT session_id, state, waiting_for_substance FROM scoring_jobs WHERE state < 'scored' "
                          "OR state > 'scored' ORDER BY +session_id LIMIT 200"));
  std::vector<ActiveJob> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(ActiveJob{s.column_text(0), s.column_text(1), s.column_int64(2) != 0});
  }));
  return out;
}

// Jobs skipped without a reason are left out, so the sum can be lower than the skipped number from
// counts.
Result<std::vector<std::pair<std::string, std::int64_t>>> ScoringQueueStore::skip_reason_counts() const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "skip reason counts",
                          "SELECT skip_reason, COUNT(*) AS n FROM scoring_jobs WHERE state = ? AND skip_reason IS NOT "
                          "NULL GROUP BY skip_reason ORDER BY skip_reason ASC",
                          std::string_view("skipped")));
  std::vector<std::pair<std::string, std::int64_t>> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) { out.emplace_back(s.column_text(0), s.column_int64(1)); }));
  return out;
}

// SQLite sorts NULL last in descending order, so a failure without a finish time is reached only
// when no failure with an error text has one.
Result<std::optional<LastFailure>> ScoringQueueStore::last_failure() const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "last failure",
                          "SELECT session_id, last_error, finished_at FROM scoring_jobs WHERE state = ? AND last_error "
                          "IS NOT NULL ORDER BY finished_at DESC LIMIT 1",
                          std::string_view("failed")));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<LastFailure>{};
  // The finish time is read as required text: a failed job that records an
  // error without one fails the read rather than showing an empty time.
  if (q.st.column_is_null(2)) return fail(db_error("read finished_at", "unexpected NULL"));
  return std::optional<LastFailure>(LastFailure{q.st.column_text(0), q.st.column_text(1), q.st.column_text(2)});
}

// The left join keeps jobs that have no judgment; their score and level are then empty. A limit
// above the cap is lowered to it.
Result<std::vector<ScoringOutcome>> ScoringQueueStore::recent_outcomes(std::int64_t limit) const {
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(
          pool_, "recent outcomes",
          "SELECT j.session_id AS session_id, j.state AS state, j.finished_at AS finished_at, j.last_error AS "
          "last_error, h.score AS score, h.level AS level FROM scoring_jobs j LEFT JOIN helm_judgments h ON "
          // Newest first along the finish index, the state checked per row (the
          // state index would read every scored job, then sort them).
          "h.session_id = j.session_id WHERE j.finished_at IS NOT NULL AND +j.state IN (?, ?) ORDER BY j.finished_at "
          "DESC, j.session_id DESC LIMIT ?",
          std::string_view("scored"), std::string_view("failed"), std::min<std::int64_t>(limit, kMaxRecentOutcomes)));
  std::vector<ScoringOutcome> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    ScoringOutcome o{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3), std::nullopt,
                     s.column_optional_text(5)};
    // Checked for NULL first, so that a job without a judgment does not look like one scored 0.
    if (!s.column_is_null(4)) o.score = s.column_int64(4);
    out.push_back(std::move(o));
  }));
  return out;
}

// If several jobs are processing, the one that started first is returned.
Result<std::optional<std::string>> ScoringQueueStore::processing_session() const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "processing session",
                          "SELECT session_id FROM scoring_jobs WHERE state = ? ORDER BY started_at ASC LIMIT 1",
                          std::string_view("processing")));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(q.st.column_text(0));
}

Result<std::int64_t> ScoringQueueStore::calls_today(std::string_view utc_date) const {
  return single_int(pool_, "calls today", "SELECT calls FROM scoring_calls WHERE utc_date = ?", utc_date);
}

// Works in two steps, because finish times are stored in UTC while the day is local. The query
// takes the UTC day and its neighbours, since no zone is a full day away from UTC, and the loop
// then keeps the exact local day. At UTC+2, a job finished at 23:30 UTC on the 9th is 01:30 on the
// 10th, so it is fetched and counted for the 10th.
Result<std::int64_t> ScoringQueueStore::scored_on(std::string_view day, local_day::Zone zone) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("scored on {}", day),
                          "SELECT finished_at FROM scoring_jobs WHERE state = ? AND finished_at IS NOT NULL AND "
                          "date(finished_at) IN (date(?, '-1 day'), ?, date(?, '+1 day'))",
                          std::string_view("scored"), day, day, day));
  DADID_ASSIGN_OR_RETURN(auto finished, rows::texts(q.st));
  std::int64_t n = 0;
  for (const auto& at : finished) {
    auto d = local_day::day_of(at, zone);
    // One finish time that cannot be placed on a day fails the whole count rather than lowering it
    // unnoticed.
    if (!d) return fail(db_error("local day", d.error()));
    // Compared as text, so the day must be written the way day_of writes it.
    if (*d == day) ++n;
  }
  return n;
}

// Replaces the scores of the turns given and leaves the session's other turns as they are: with
// turns 1 to 5 stored, a call with 1 to 3 keeps 4 and 5. An empty list changes nothing and
// succeeds.
Result<void> TurnScoreStore::upsert_scores(std::string_view session_id, const std::vector<TurnScore>& scores,
                                           std::string_view scored_at) const {
  const TxTexts texts{"upsert turn scores begin", "upsert turn scores commit"};
  return rows::transaction(pool_, texts, [&](Connection& tx) -> Result<void> {
    for (const auto& s : scores) {
      DADID_ASSIGN_OR_RETURN(
          auto st,
          tx.prepare(
              "INSERT INTO turn_scores (session_id, seq, score, reason, scored_at) VALUES (?, ?, ?, ?, ?) ON "
              "CONFLICT(session_id, seq) DO UPDATE SET score = excluded.score, reason = excluded.reason, scored_at = "
              "excluded.scored_at",
              "upsert turn score"));
      DADID_TRY(st.bind_all(session_id, s.seq, s.score, s.reason, scored_at));
      DADID_TRY(st.run());
    }
    return {};
  });
}

// MAX without GROUP BY returns one row even for a session with no scores, holding NULL, so the
// empty result normally comes from the last line. The times are compared as text and need one
// common format.
Result<std::optional<std::string>> TurnScoreStore::latest_scored_at(std::string_view session_id) const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "latest scored_at",
                                             "SELECT MAX(scored_at) FROM turn_scores WHERE session_id = ?", session_id));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<std::string>{};
  return q.st.column_optional_text(0);
}

// A session without scores gives an empty list, not an error.
Result<std::vector<TurnScore>> TurnScoreStore::list_scores(std::string_view session_id) const {
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(pool_, "list turn scores",
                  "SELECT seq, score, reason FROM turn_scores WHERE session_id = ? ORDER BY seq ASC", session_id));
  std::vector<TurnScore> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(TurnScore{s.column_int64(0), s.column_int64(1), s.column_text(2)});
  }));
  return out;
}

}  // namespace dadid::daemon::store
