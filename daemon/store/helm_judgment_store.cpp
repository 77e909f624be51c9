/*
 * Keeps judgments in two tables: one current row per session, which serves lookups and lists, and
 * a history that gains a row at each write and feeds the day views. Day views read history rows
 * newest first, place each time on a local day in the caller's zone, and only then group or
 * filter, since SQL sees just the stored instant. The repair loop finds current rows with an old
 * gate version, resets or creates their scoring jobs in batches, and marks them in the same
 * transaction. That mark is what keeps a session from being scheduled twice.
 */
#include "daemon/store/helm_judgment_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include "dadid_json/writer.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

using namespace helm_judgments;

namespace {

// The ids stored in `negative_item_ids`; NULL or anything but an array of
// strings reads as none.
std::vector<std::string> read_negative_ids(const std::optional<std::string>& text) {
  // Parsing runs with exceptions off, so malformed text gives a discarded value that fails the
  // array test. One entry that is not a string drops the whole list: ["Q4",7] reads as no ids, not
  // as Q4 alone.
  std::vector<std::string> ids;
  if (!text) return ids;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array()) return ids;
  for (const auto& entry : value) {
    if (!entry.is_string()) return {};
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

Result<std::string> local_day_of(std::string_view judged_at, local_day::Zone zone, std::string_view context) {
  auto day = local_day::day_of(judged_at, zone);
  if (!day) return fail(db_error(context, day.error()));
  return std::move(*day);
}

}  // namespace

// Each usable entry is a pair of item id and object, and only a verdict of exactly "N" counts:
// [["Q4",{"verdict":"N"}],["Q5",{"verdict":"P"}]] gives ["Q4"]. Entries of another shape are
// skipped without spoiling the rest, and order and repeats are kept.
std::string negative_item_ids_json(std::string_view verdicts_json) {
  auto value = nlohmann::json::parse(verdicts_json, nullptr, false);
  if (!value.is_array()) return "[]";
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& entry : value) {
    // The size test must come before the indexing, because reading past the end of a const JSON
    // array is undefined behaviour.
    if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() || !entry[1].is_object()) continue;
    const auto verdict = entry[1].find("verdict");
    if (verdict == entry[1].end() || !verdict->is_string() || verdict->get<std::string>() != "N") continue;
    ids.push_back(entry[0]);
  }
  // A failure to serialize becomes an empty list, so an exception here does not reach `upsert`,
  // which calls this after the current row is already written.
  try {
    return dadid::json::write_value(ids);
  } catch (const std::exception&) {
    return "[]";
  }
}

Result<std::optional<StoredHelmJudgment>> HelmJudgmentStore::get(std::string_view session_id) const {
  constexpr std::string_view kContext = "get helm judgment";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT rubric_version, score, level, p_count, n_count, insufficient_evidence, verdicts_json, judged_at FROM "
          "helm_judgments WHERE session_id = ?",
          std::string(kContext)));
  DADID_TRY(st.bind(1, session_id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A session without a judgment is an empty optional, not an error. The column numbers below
  // follow the order of the SELECT list, so the two must change together.
  if (!row) return std::optional<StoredHelmJudgment>();
  return std::optional<StoredHelmJudgment>(
      StoredHelmJudgment{st.column_text(0), st.column_optional_int64(1), st.column_optional_text(2), st.column_int64(3),
                         st.column_int64(4), st.column_int64(5) != 0, st.column_text(6), st.column_text(7)});
}

Result<void> HelmJudgmentStore::upsert(std::string_view session_id, const protocol::HelmJudgment& judgment,
                                       std::string_view verdicts_json, std::string_view judged_at,
                                       const std::optional<std::string>& judge_provider,
                                       const std::optional<std::string>& judge_model) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "upsert helm judgment"));
  // An absent score stays absent and is bound as NULL, so it is not mistaken for a score of zero
  // later.
  std::optional<std::int64_t> score;
  if (judgment.score) score = static_cast<std::int64_t>(*judgment.score);
  const auto p = static_cast<std::int64_t>(judgment.p_count);
  const auto n = static_cast<std::int64_t>(judgment.n_count);

  DADID_ASSIGN_OR_RETURN(
      auto current,
      conn->prepare("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, "
                    "verdicts_json, judged_at, judge_provider, judge_model, origin_gate_version, requeued_for_gate) "
                    "VALUES (?, ?, "
                    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id) DO UPDATE SET origin_gate_version = "
                    "excluded.origin_gate_version, requeued_for_gate = excluded.requeued_for_gate, rubric_version = "
                    "excluded.rubric_version, score = excluded.score, level = excluded.level, p_count = "
                    "excluded.p_count, n_count = "
                    "excluded.n_count, insufficient_evidence = excluded.insufficient_evidence, verdicts_json = "
                    "excluded.verdicts_json, judged_at = excluded.judged_at, judge_provider = excluded.judge_provider, "
                    "judge_model "
                    "= excluded.judge_model",
                    "upsert helm judgment"));
  // The last two values fill origin_gate_version and requeued_for_gate. With both at the current
  // version, the row no longer matches the repair's "less than" tests, so a fresh judgment is
  // never picked for re-scoring under this gate version.
  DADID_TRY(current.bind_all(session_id, judgment.rubric_version, score, judgment.level, p, n,
                             judgment.insufficient_evidence, verdicts_json, judged_at, judge_provider, judge_model,
                             kOriginGateVersion, kOriginGateVersion));
  DADID_TRY(current.run());

  DADID_ASSIGN_OR_RETURN(
      auto history,
      conn->prepare("INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, judged_at, negative_item_ids, origin_gate_version) VALUES (?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?)",
                    "append helm judgment history"));
  // The N ids are extracted once at write time, which lets `daily_negative_items` work without the
  // full verdicts, as the history table is not given them.
  DADID_TRY(history.bind_all(session_id, judgment.rubric_version, score, judgment.level, p, n,
                             judgment.insufficient_evidence, judged_at, negative_item_ids_json(verdicts_json),
                             kOriginGateVersion));
  return history.run();
}

Result<std::vector<JudgmentPoint>> HelmJudgmentStore::history(std::int64_t limit) const {
  constexpr std::string_view kContext = "helm history";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // Rows with insufficient evidence or no level are filtered out in SQL, which is why the level
  // can be read as plain text below. The score may still be NULL.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT session_id, score, level, judged_at FROM helm_judgments WHERE insufficient_evidence = 0 AND level IS "
          "NOT NULL ORDER BY judged_at DESC LIMIT ?",
          std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  std::vector<JudgmentPoint> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    out.push_back(JudgmentPoint{s.column_text(0), s.column_optional_int64(1), s.column_text(2), s.column_text(3)});
  }));
  return out;
}

Result<std::vector<ProjectJudgment>> HelmJudgmentStore::project_judgments(std::int64_t limit) const {
  constexpr std::string_view kContext = "project judgments";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The inner join leaves out judgments whose session has no agent_sessions row. A session JSON
  // without worktreePath yields NULL and so an empty optional. Unlike `history`, judgments with
  // insufficient evidence are included, carrying their flag; the session id makes the order of
  // equal times stable.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare("SELECT h.session_id, s.repo, json_extract(s.raw_json, '$.worktreePath'), h.score, h.level, "
                    "h.insufficient_evidence, h.judged_at FROM helm_judgments h JOIN agent_sessions s ON s.id = "
                    "h.session_id ORDER "
                    "BY h.judged_at DESC, h.session_id ASC LIMIT ?",
                    std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  std::vector<ProjectJudgment> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    out.push_back(ProjectJudgment{s.column_text(0), s.column_optional_text(1), s.column_optional_text(2),
                                  s.column_optional_int64(3), s.column_optional_text(4), s.column_int64(5) != 0,
                                  s.column_text(6)});
  }));
  return out;
}

Result<std::vector<DailyStat>> HelmJudgmentStore::daily_stats(std::int64_t days, local_day::Zone zone) const {
  constexpr std::string_view kContext = "daily helm stats";
  if (days <= 0) return std::vector<DailyStat>{};
  // Dividing first avoids signed overflow in the product; a huge `days` gets the largest limit
  // instead. For 7 days the limit is 7 * 50 = 350 rows in total, shared by the days and not
  // counted separately for each.
  const std::int64_t row_limit = days > std::numeric_limits<std::int64_t>::max() / kDailyRowsPerDay
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : days * kDailyRowsPerDay;
  // The inner block ends the statement and gives up the connection before the fold, which needs
  // only the copied rows.
  std::vector<HistoryScore> rows_read;
  {
    DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
    DADID_ASSIGN_OR_RETURN(
        auto st,
        conn->prepare(
            "SELECT session_id, score, judged_at FROM helm_judgment_history WHERE origin_gate_version >= ? ORDER BY "
            "judged_at DESC LIMIT ?",
            std::string(kContext)));
    // Filtering on the gate version keeps ungated judgments out of both the averages and the
    // session counts.
    DADID_TRY(st.bind_all(kOriginGateVersion, row_limit));
    DADID_TRY(rows::each_row(st, [&](const Statement& s) {
      rows_read.push_back(HistoryScore{s.column_text(0), s.column_optional_int64(1), s.column_text(2)});
    }));
  }
  return fold_daily_stats(rows_read, days, zone);
}

Result<std::vector<DailyStat>> fold_daily_stats(const std::vector<HistoryScore>& newest_first, std::int64_t days,
                                                local_day::Zone zone) {
  if (days <= 0) return std::vector<DailyStat>{};
  // day -> session -> score of the session's newest judgment that day.
  std::map<std::string, std::map<std::string, std::optional<std::int64_t>>> by_day;
  for (const auto& row : newest_first) {
    DADID_ASSIGN_OR_RETURN(auto day, local_day_of(row.judged_at, zone, "daily helm stats"));
    // try_emplace keeps the first entry, which is the newest only because the input is newest
    // first. A newest judgment without a score also holds its place: none at 15:00 and 80 at 09:00
    // leaves the session unscored that day.
    by_day[day].try_emplace(row.session_id, row.score);
  }

  auto first = by_day.begin();
  // The map sorts YYYY-MM-DD keys by time, so the oldest days lie at the front. With 5 days
  // present and 3 wanted, the start moves forward by 2. Days without judgments have no key and do
  // not count towards `days`.
  if (by_day.size() > static_cast<std::size_t>(days)) {
    std::advance(first, static_cast<std::ptrdiff_t>(by_day.size() - static_cast<std::size_t>(days)));
  }
  std::vector<DailyStat> out;
  for (auto it = first; it != by_day.end(); ++it) {
    std::int64_t sum = 0;
    std::int64_t scored = 0;
    for (const auto& [session, score] : it->second) {
      if (!score) continue;
      sum += *score;
      ++scored;
    }
    // Unscored sessions are left out of the divisor but still counted as sessions: scores 80, 90
    // and none give an average of 85 over 3 sessions. With no score at all the average stays
    // empty, which also avoids dividing by zero.
    std::optional<double> average;
    if (scored > 0) average = static_cast<double>(sum) / static_cast<double>(scored);
    out.push_back(DailyStat{it->first, average, static_cast<std::int64_t>(it->second.size())});
  }
  return out;
}

Result<DailyNegativeItems> HelmJudgmentStore::daily_negative_items(std::string_view day, local_day::Zone zone) const {
  constexpr std::string_view kContext = "daily negative items";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // Found through the day index; rows of one instant newest stored first,
  // as a walk down the instant index gives them.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT session_id, negative_item_ids, judged_at FROM "
                                                "helm_judgment_history WHERE date(judged_at) IN (date(?, "
                                                "'-1 day'), ?, date(?, '+1 day')) ORDER BY judged_at DESC, id DESC",
                                                std::string(kContext)));
  // The same day fills all three candidates, because SQLite's date() works in UTC and a local day
  // can reach into the UTC day before or after. At UTC+9, 20:00 UTC on 1 May is already 05:00 on 2
  // May.
  DADID_TRY(st.bind_all(day, day, day));
  struct Row {
    std::string session_id;
    std::optional<std::string> ids;
    std::string judged_at;
  };
  std::vector<Row> rows_read;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    rows_read.push_back(Row{s.column_text(0), s.column_optional_text(1), s.column_text(2)});
  }));

  DailyNegativeItems out;
  for (const auto& row : rows_read) {
    DADID_ASSIGN_OR_RETURN(auto local, local_day_of(row.judged_at, zone, kContext));
    // This exact local test drops the extra rows the three-day search let in. A session judged
    // twice on the day appears twice, and one with no N items appears with an empty list.
    if (local != day) continue;
    out.emplace_back(row.session_id, read_negative_ids(row.ids));
  }
  return out;
}

Result<void> HelmJudgmentStore::mark_requeued(Connection& tx, std::string_view session_id) {
  DADID_ASSIGN_OR_RETURN(
      auto st, tx.prepare("UPDATE helm_judgments SET requeued_for_gate = ? WHERE session_id = ?", "mark gate requeue"));
  // Only the mark changes; origin_gate_version keeps telling which rules produced the judgment
  // until `upsert` replaces it.
  DADID_TRY(st.bind_all(kOriginGateVersion, session_id));
  return st.run();
}

Result<std::uint64_t> HelmJudgmentStore::requeue_finished_jobs() const {
  // Immediate: the select decides which jobs to reset, and a scoring claim
  // committed in between must not be overwritten.
  const TxTexts texts{"begin gate requeue", "commit gate requeue"};
  return rows::transaction(pool_, texts, [&](Connection& tx) -> Result<std::uint64_t> {
    std::vector<std::string> sessions;
    {
      // A queued job is passed over only if it can already be claimed. Queued with 2 attempts and
      // not waiting, it is left alone; with 3 attempts it has reached the ceiling and is selected,
      // as is one waiting for substance.
      DADID_ASSIGN_OR_RETURN(
          auto st,
          tx.prepare(
              "SELECT h.session_id FROM helm_judgments h JOIN scoring_jobs s ON s.session_id = h.session_id WHERE "
              "h.origin_gate_version < ? AND h.requeued_for_gate < ? AND s.state != 'processing' AND NOT (s.state = "
              "'queued' AND s.waiting_for_substance = 0 AND s.attempts < ?) ORDER BY h.session_id ASC LIMIT ?",
              "select stale gate judgments"));
      DADID_TRY(st.bind_all(kOriginGateVersion, kOriginGateVersion, kScoringAttemptCeiling, kGateRepairBatch));
      DADID_ASSIGN_OR_RETURN(sessions, rows::texts(st));
    }
    for (const auto& session : sessions) {
      // Clearing the attempts and the waiting flag makes the job claimable again. It is queued at
      // the old judgment's time, and the job's own enqueue time is the fallback.
      DADID_ASSIGN_OR_RETURN(
          auto st,
          tx.prepare("UPDATE scoring_jobs SET state = 'queued', enqueued_at = COALESCE( (SELECT judged_at FROM "
                     "helm_judgments h WHERE h.session_id = scoring_jobs.session_id), scoring_jobs.enqueued_at), "
                     "started_at = NULL, finished_at = NULL, last_error = NULL, attempts = 0, "
                     "waiting_for_substance = 0, skip_reason = NULL WHERE session_id = ?",
                     "reset scoring job"));
      DADID_TRY(st.bind(1, session));
      DADID_TRY(st.run());
      // Without the mark, a job that ends without a new judgment would match the select again on a
      // later run.
      DADID_TRY(mark_requeued(tx, session));
    }
    return sessions.size();
  });
}

Result<std::uint64_t> HelmJudgmentStore::queue_unjobbed() const {
  const TxTexts texts{"begin gate enqueue", "commit gate enqueue"};
  return rows::transaction(pool_, texts, [&](Connection& tx) -> Result<std::uint64_t> {
    std::vector<std::pair<std::string, std::string>> judged;
    {
      // The left join with a NULL job id finds judgments that have no scoring job, so this set
      // cannot overlap the one `requeue_finished_jobs` handles.
      DADID_ASSIGN_OR_RETURN(
          auto st,
          tx.prepare("SELECT h.session_id, h.judged_at FROM helm_judgments h LEFT JOIN scoring_jobs s ON "
                     "s.session_id = h.session_id WHERE h.origin_gate_version < ? AND h.requeued_for_gate < ? AND "
                     "s.session_id IS NULL ORDER BY h.session_id ASC LIMIT ?",
                     "select unjobbed judgments"));
      DADID_TRY(st.bind_all(kOriginGateVersion, kOriginGateVersion, kGateRepairBatch));
      DADID_TRY(
          rows::each_row(st, [&](const Statement& s) { judged.emplace_back(s.column_text(0), s.column_text(1)); }));
    }
    for (const auto& [session, judged_at] : judged) {
      DADID_ASSIGN_OR_RETURN(
          auto st, tx.prepare("INSERT INTO scoring_jobs (session_id, state, enqueued_at) VALUES (?, 'queued', ?)",
                              "queue unjobbed judgment"));
      DADID_TRY(st.bind_all(session, judged_at));
      DADID_TRY(st.run());
      // Insert and mark share the transaction, so a failure cannot leave a session marked but
      // without its job.
      DADID_TRY(mark_requeued(tx, session));
    }
    return judged.size();
  });
}

Result<std::uint64_t> HelmJudgmentStore::requeue_stale_gate_judgments(const std::function<bool()>& stop) const {
  std::uint64_t total = 0;
  // Each pass schedules up to 500 sessions of either kind, and marked ones no longer match, so the
  // work shrinks to an empty pass. With 1200 finished and 30 unjobbed, the passes give 530, 500,
  // 200 and 0, in total 1230. An error returns no count, but batches committed earlier stay
  // scheduled.
  for (;;) {
    if (stop && stop()) return total;
    DADID_ASSIGN_OR_RETURN(auto finished, requeue_finished_jobs());
    DADID_ASSIGN_OR_RETURN(auto unjobbed, queue_unjobbed());
    const auto pass = finished + unjobbed;
    total += pass;
    if (pass == 0) return total;
  }
}

}  // namespace dadid::daemon::store
