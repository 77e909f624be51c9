#include "daemon/store/scoring_queue_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

std::string_view state_text(FinishState s) { return s == FinishState::kScored ? "scored" : "failed"; }

// BEGIN IMMEDIATE with the step's own texts: the claim and the finish read
// before they write, and a deferred transaction would fail with a busy
// snapshot whenever another writer commits in between.
template <class F>
Result<void> in_tx(Connection& conn, std::string_view begin_text, std::string_view commit_text, F&& body) {
  DADID_TRY(run_statement(conn, "BEGIN IMMEDIATE", begin_text));
  auto r = body();
  if (!r) {
    rollback(conn);
    return r;
  }
  if (auto c = run_statement(conn, "COMMIT", commit_text); !c) {
    rollback(conn);
    return c;
  }
  return {};
}

Result<std::int64_t> single_int(const LedgerPool& pool, std::string_view context, std::string_view sql,
                                std::string_view arg) {
  auto q = rows::query(pool, context, sql, arg);
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  return *row ? q->st.column_int64(0) : 0;
}

}  // namespace

Result<void> bind_enqueue(Statement& st, std::string_view session_id, std::string_view now) {
  return st.bind_all(session_id, std::string_view("queued"), now, std::string_view("queued"), now);
}

Result<void> ScoringQueueStore::enqueue(std::string_view session_id, std::string_view now) const {
  constexpr std::string_view kContext = "enqueue scoring job";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(kEnqueueScoringJobSql, std::string(kContext));
  if (!st) return fail(st.error());
  DADID_TRY(bind_enqueue(*st, session_id, now));
  return st->run();
}

Result<std::optional<std::string>> ScoringQueueStore::claim_next(std::string_view now) const {
  auto conn = rows::acquire(pool_, "begin claim");
  if (!conn) return fail(conn.error());
  std::optional<std::string> claimed;
  auto r = in_tx(**conn, "begin claim", "commit claim", [&]() -> Result<void> {
    auto sel = (*conn)->prepare(
        "SELECT session_id FROM scoring_jobs WHERE state = ? AND attempts < ? AND waiting_for_substance = 0 ORDER "
        "BY enqueued_at ASC, session_id ASC LIMIT 1",
        "select claimable job");
    if (!sel) return fail(sel.error());
    DADID_TRY(sel->bind_all(std::string_view("queued"), kMaxScoringAttempts));
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    claimed = sel->column_text(0);
    auto upd = (*conn)->prepare(
        "UPDATE scoring_jobs SET state = ?, started_at = ?, attempts = attempts + 1 WHERE session_id = ?",
        "mark processing");
    if (!upd) return fail(upd.error());
    DADID_TRY(upd->bind_all(std::string_view("processing"), now, *claimed));
    return upd->run();
  });
  if (!r) return fail(r.error());
  return claimed;
}

Result<std::int64_t> ScoringQueueStore::reset_stuck() const {
  auto q = rows::query(pool_, "reset stuck jobs", "UPDATE scoring_jobs SET state = ? WHERE state = ?",
                       std::string_view("queued"), std::string_view("processing"));
  if (!q) return fail(q.error());
  DADID_TRY(q->st.run());
  return q->conn->changes();
}

Result<void> ScoringQueueStore::defer_for_substance(std::string_view session_id, std::string_view now) const {
  auto q = rows::query(pool_, "defer scoring job",
                       "UPDATE scoring_jobs SET state = ?, waiting_for_substance = 1, attempts = 0, last_error = NULL, "
                       "enqueued_at = ? WHERE session_id = ?",
                       std::string_view("queued"), now, session_id);
  if (!q) return fail(q.error());
  return q->st.run();
}

Result<void> ScoringQueueStore::skip(std::string_view session_id, std::string_view finished_at,
                                     std::string_view reason) const {
  auto q = rows::query(pool_, "skip scoring job",
                       "UPDATE scoring_jobs SET state = ?, finished_at = ?, skip_reason = ?, attempts = 0, "
                       "last_error = NULL WHERE session_id = ?",
                       std::string_view("skipped"), finished_at, reason, session_id);
  if (!q) return fail(q.error());
  return q->st.run();
}

Result<void> ScoringQueueStore::finish(std::string_view session_id, FinishState state, std::string_view finished_at,
                                       const std::optional<std::string>& last_error, std::string_view utc_date,
                                       std::uint32_t calls) const {
  auto conn = rows::acquire(pool_, "begin finish");
  if (!conn) return fail(conn.error());
  return in_tx(**conn, "begin finish", "commit finish", [&]() -> Result<void> {
    auto upd = (*conn)->prepare(
        "UPDATE scoring_jobs SET state = ?, finished_at = ?, last_error = ?, attempts = CASE WHEN ? = 'scored' "
        "THEN 0 ELSE attempts END WHERE session_id = ?",
        "finish job");
    if (!upd) return fail(upd.error());
    DADID_TRY(upd->bind_all(state_text(state), finished_at, last_error, state_text(state), session_id));
    DADID_TRY(upd->run());
    auto count = (*conn)->prepare(
        "INSERT INTO scoring_calls (utc_date, calls) VALUES (?, ?) ON CONFLICT(utc_date) DO UPDATE SET calls = calls "
        "+ ?",
        "count call");
    if (!count) return fail(count.error());
    const auto n = static_cast<std::int64_t>(calls);
    DADID_TRY(count->bind_all(utc_date, n, n));
    return count->run();
  });
}

Result<QueueCounts> ScoringQueueStore::counts() const {
  QueueCounts out;
  {
    auto q = rows::query(pool_, "queue counts", "SELECT state, COUNT(*) AS n FROM scoring_jobs GROUP BY state");
    if (!q) return fail(q.error());
    auto r = rows::each_row(q->st, [&](const Statement& s) {
      const auto state = s.column_text(0);
      const auto n = s.column_int64(1);
      if (state == "queued") out.queued = n;
      else if (state == "processing") out.processing = n;
      else if (state == "scored") out.scored = n;
      else if (state == "failed") out.failed = n;
      else if (state == "skipped") out.skipped = n;
    });
    if (!r) return fail(r.error());
  }
  auto q = rows::query(pool_, "waiting counts", "SELECT COUNT(*) FROM scoring_jobs WHERE waiting_for_substance = 1");
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  out.waiting_for_substance = *row ? q->st.column_int64(0) : 0;
  return out;
}

Result<std::vector<ActiveJob>> ScoringQueueStore::active_job_states() const {
  auto q = rows::query(pool_, "active job states",
                       "SELECT session_id, state, waiting_for_substance FROM scoring_jobs WHERE state != 'scored' "
                       "ORDER BY session_id LIMIT 200");
  if (!q) return fail(q.error());
  std::vector<ActiveJob> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    out.push_back(ActiveJob{s.column_text(0), s.column_text(1), s.column_int64(2) != 0});
  });
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> ScoringQueueStore::skip_reason_counts() const {
  auto q = rows::query(pool_, "skip reason counts",
                       "SELECT skip_reason, COUNT(*) AS n FROM scoring_jobs WHERE state = ? AND skip_reason IS NOT "
                       "NULL GROUP BY skip_reason ORDER BY skip_reason ASC",
                       std::string_view("skipped"));
  if (!q) return fail(q.error());
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) { out.emplace_back(s.column_text(0), s.column_int64(1)); });
  if (!r) return fail(r.error());
  return out;
}

Result<std::optional<LastFailure>> ScoringQueueStore::last_failure() const {
  auto q = rows::query(pool_, "last failure",
                       "SELECT session_id, last_error, finished_at FROM scoring_jobs WHERE state = ? AND last_error "
                       "IS NOT NULL ORDER BY finished_at DESC LIMIT 1",
                       std::string_view("failed"));
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LastFailure>{};
  return std::optional<LastFailure>(LastFailure{q->st.column_text(0), q->st.column_text(1), q->st.column_text(2)});
}

Result<std::vector<ScoringOutcome>> ScoringQueueStore::recent_outcomes(std::int64_t limit) const {
  auto q = rows::query(
      pool_, "recent outcomes",
      "SELECT j.session_id AS session_id, j.state AS state, j.finished_at AS finished_at, j.last_error AS "
      "last_error, h.score AS score, h.level AS level FROM scoring_jobs j LEFT JOIN helm_judgments h ON "
      "h.session_id = j.session_id WHERE j.finished_at IS NOT NULL AND j.state IN (?, ?) ORDER BY j.finished_at "
      "DESC, j.session_id DESC LIMIT ?",
      std::string_view("scored"), std::string_view("failed"), limit);
  if (!q) return fail(q.error());
  std::vector<ScoringOutcome> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    ScoringOutcome o{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3), std::nullopt,
                     s.column_optional_text(5)};
    if (!s.column_is_null(4)) o.score = s.column_int64(4);
    out.push_back(std::move(o));
  });
  if (!r) return fail(r.error());
  return out;
}

Result<std::optional<std::string>> ScoringQueueStore::processing_session() const {
  auto q = rows::query(pool_, "processing session",
                       "SELECT session_id FROM scoring_jobs WHERE state = ? ORDER BY started_at ASC LIMIT 1",
                       std::string_view("processing"));
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(q->st.column_text(0));
}

Result<std::int64_t> ScoringQueueStore::calls_today(std::string_view utc_date) const {
  return single_int(pool_, "calls today", "SELECT calls FROM scoring_calls WHERE utc_date = ?", utc_date);
}

Result<std::int64_t> ScoringQueueStore::scored_on(std::string_view day, local_day::Zone zone) const {
  auto q = rows::query(pool_, fmt::format("scored on {}", day),
                       "SELECT finished_at FROM scoring_jobs WHERE state = ? AND finished_at IS NOT NULL AND "
                       "date(finished_at) IN (date(?, '-1 day'), ?, date(?, '+1 day'))",
                       std::string_view("scored"), day, day, day);
  if (!q) return fail(q.error());
  auto finished = rows::texts(q->st);
  if (!finished) return fail(finished.error());
  std::int64_t n = 0;
  for (const auto& at : *finished) {
    auto d = local_day::day_of(at, zone);
    if (!d) return fail(db_error("local day", d.error()));
    if (*d == day) ++n;
  }
  return n;
}

Result<void> TurnScoreStore::upsert_scores(std::string_view session_id, const std::vector<TurnScore>& scores,
                                           std::string_view scored_at) const {
  auto conn = rows::acquire(pool_, "upsert turn scores begin");
  if (!conn) return fail(conn.error());
  return in_tx(**conn, "upsert turn scores begin", "upsert turn scores commit", [&]() -> Result<void> {
    for (const auto& s : scores) {
      auto st = (*conn)->prepare(
          "INSERT INTO turn_scores (session_id, seq, score, reason, scored_at) VALUES (?, ?, ?, ?, ?) ON "
          "CONFLICT(session_id, seq) DO UPDATE SET score = excluded.score, reason = excluded.reason, scored_at = "
          "excluded.scored_at",
          "upsert turn score");
      if (!st) return fail(st.error());
      DADID_TRY(st->bind_all(session_id, s.seq, s.score, s.reason, scored_at));
      DADID_TRY(st->run());
    }
    return {};
  });
}

Result<std::vector<TurnScore>> TurnScoreStore::list_scores(std::string_view session_id) const {
  auto q = rows::query(pool_, "list turn scores",
                       "SELECT seq, score, reason FROM turn_scores WHERE session_id = ? ORDER BY seq ASC", session_id);
  if (!q) return fail(q.error());
  std::vector<TurnScore> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    out.push_back(TurnScore{s.column_int64(0), s.column_int64(1), s.column_text(2)});
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace dadid::daemon::store
