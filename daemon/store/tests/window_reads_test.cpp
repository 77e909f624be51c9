// The reads that answer over the newest rows, or one day's, walk an index
// from the end they need rather than every row: over tables of mixed rows
// (ties, odd states, offsets, NULLs) they give what a fold over every row
// gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/time/local_day.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

// A small deterministic generator (the same rows on every platform).
class WindowRows {
 public:
  explicit WindowRows(std::uint64_t seed) : s_(seed) {}
  // One step of a 64-bit linear congruential generator, which relies on unsigned wraparound. The
  // low bits of such a generator repeat quickly, so the result is taken from the upper ones. It
  // lies in 0 to n - 1, and n must be positive. Each call advances the state, so adding or
  // removing a draw changes the rows generated after it.
  int below(int n) {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s_ >> 33) % static_cast<std::uint64_t>(n));
  }
  // An instant over a few days, often equal to another, sometimes with an
  // offset that puts its UTC day elsewhere.
  std::string instant() {
    // Three of the five slots are Z, so most instants are plain UTC. An offset can move the day:
    // 2026-03-01T02:00:00.000+05:00 is 21:00 on February 28 in UTC.
    static constexpr const char* kZones[] = {"Z", "Z", "Z", "+05:00", "-08:00"};
    return fmt::format("2026-03-{:02}T{:02}:{:02}:00.000{}", 1 + below(4), below(24), 10 * below(3), kZones[below(5)]);
  }

 private:
  std::uint64_t s_;
};

// An unknown zone name is recorded as a failure and gives a null zone.
local_day::Zone window_zone(const char* name) {
  auto z = local_day::zone_named(name);
  EXPECT_TRUE(z.has_value());
  return z.value_or(nullptr);
}

// Quotes are added but none inside the value are escaped, so this fits just the quote-free values
// the tests generate.
std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

class WindowReads : public testutil::LedgerTest {};

TEST_F(WindowReads, ScoringQueueReportAgreesWithAFoldOverEveryJob) {
  struct Job {
    std::string session_id;
    std::string state;
    std::optional<std::string> finished_at;
    int waiting = 0;
    std::optional<std::string> last_error;
  };
  // A state is drawn evenly from ten slots, three of them scored. In byte order Scored and
  // aardvark come before the known states and zebra after them, so a read that walks the ranges on
  // either side of scored has to reach both ends.
  static constexpr const char* kStates[] = {"queued", "processing", "scored", "scored",  "scored",
                                            "failed", "skipped",    "Scored", "aardvark", "zebra"};
  WindowRows rng(73);
  std::vector<Job> jobs;
  // Score and level by session id, each of which may be missing on its own.
  std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::string>>> judged;
  for (int i = 0; i < 600; ++i) {
    Job j;
    j.session_id = fmt::format("s{:03}", rng.below(1000));
    // Ids come from a pool of 1000, so 600 tries produce repeats, which are skipped before
    // anything is inserted. Roughly 450 jobs remain, about seven in ten of them not scored.
    if (std::ranges::any_of(jobs, [&](const Job& o) { return o.session_id == j.session_id; })) continue;
    j.state = kStates[rng.below(10)];
    // The finish time is drawn without regard to the state, so a queued job may have one and a
    // scored job may lack one.
    if (rng.below(5) != 0) j.finished_at = rng.instant();
    j.waiting = rng.below(4) == 0 ? 1 : 0;
    if (rng.below(3) == 0) j.last_error = "model down";
    sql(fmt::format("INSERT INTO scoring_jobs (session_id, state, enqueued_at, finished_at, waiting_for_substance, "
                    "last_error) VALUES ('{}', '{}', '2026-03-01T00:00:00.000Z', {}, {}, {})",
                    j.session_id, j.state, sql_text(j.finished_at), j.waiting, sql_text(j.last_error)));
    // About half the jobs get a judgment, so outcomes are checked both with and without one to
    // join.
    if (rng.below(2) == 0) {
      std::optional<std::int64_t> score;
      if (rng.below(4) != 0) score = rng.below(100);
      const std::optional<std::string> level = rng.below(4) == 0 ? std::nullopt : std::optional<std::string>("B");
      sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                      "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', '1', {}, {}, 0, 0, 0, '[]', "
                      "'2026-03-01T00:00:00.000Z')",
                      j.session_id, score ? std::to_string(*score) : "NULL", sql_text(level)));
      judged[j.session_id] = {score, level};
    }
    jobs.push_back(std::move(j));
  }
  const ScoringQueueStore q(pool());

  // The unscored jobs by id, at most 200 (more than 200 exist).
  std::vector<ActiveJob> active;
  for (const auto& j : jobs) {
    // The comparison is exact, so a job in the state Scored counts as active.
    if (j.state != "scored") active.push_back({j.session_id, j.state, j.waiting != 0});
  }
  std::ranges::sort(active, {}, &ActiveJob::session_id);
  // With fewer than 200 jobs the resize would pad the list with blank entries, and the cap would
  // go untested.
  ASSERT_GT(active.size(), 200u);
  active.resize(200);
  EXPECT_EQ(q.active_job_states().value(), active);

  // The newest finished outcomes, ties by id, newest first.
  std::vector<ScoringOutcome> outcomes;
  for (const auto& j : jobs) {
    // A finish time alone does not make an outcome: a finished job in another state, such as
    // skipped, is left out.
    if (!j.finished_at || (j.state != "scored" && j.state != "failed")) continue;
    ScoringOutcome o{j.session_id, j.state, *j.finished_at, j.last_error, std::nullopt, std::nullopt};
    if (const auto h = judged.find(j.session_id); h != judged.end()) {
      if (h->second.first) o.score = *h->second.first;
      o.level = h->second.second;
    }
    outcomes.push_back(std::move(o));
  }
  // Comparing the pairs with greater-than puts the later finish first and, in a tie, the greater
  // id first. Finish times are compared as stored text and not as instants:
  // 2026-03-02T01:00:00.000+05:00 ranks above 2026-03-01T23:00:00.000Z although it is the earlier
  // moment.
  std::ranges::sort(outcomes, [](const ScoringOutcome& a, const ScoringOutcome& b) {
    return std::tie(a.finished_at, a.session_id) > std::tie(b.finished_at, b.session_id);
  });
  for (const std::int64_t limit : {1, 8, 50}) {
    auto want = outcomes;
    // Taking the smaller size keeps the expected list from being padded when the limit exceeds the
    // number of outcomes.
    want.resize(std::min<std::size_t>(want.size(), static_cast<std::size_t>(limit)));
    EXPECT_EQ(q.recent_outcomes(limit).value(), want) << limit;
  }

  EXPECT_EQ(q.counts().value().waiting_for_substance,
            std::ranges::count_if(jobs, [](const Job& j) { return j.waiting != 0; }));

  // Scored on a local day: each scored job's finish put in its local day.
  for (const char* zone_name : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    const auto zone = window_zone(zone_name);
    // Timestamps are written for March 1 to 4, so the two outer days can be filled just by a shift
    // between zones: 20:00-08:00 on March 4 is 04:00 on March 5 in UTC.
    for (const char* day : {"2026-02-28", "2026-03-01", "2026-03-02", "2026-03-04", "2026-03-05"}) {
      std::int64_t want = 0;
      for (const auto& j : jobs) {
        if (j.state != "scored" || !j.finished_at) continue;
        // Here the instant does count, unlike in the ordering above: the finish is converted to
        // the zone before its day is compared.
        const auto local = local_day::day_of(*j.finished_at, zone);
        ASSERT_TRUE(local.has_value()) << *j.finished_at;
        want += *local == day ? 1 : 0;
      }
      EXPECT_EQ(q.scored_on(day, zone).value(), want) << zone_name << " " << day;
    }
  }
}

TEST_F(WindowReads, NewestJudgmentsAgreeWithAFoldOverEveryRow) {
  WindowRows rng(74);
  std::vector<JudgmentPoint> standing;
  std::vector<ProjectJudgment> projects;
  for (int i = 0; i < 400; ++i) {
    const std::string id = fmt::format("s{:03}", i);
    const std::string at = rng.instant();
    std::optional<std::int64_t> score;
    if (rng.below(5) != 0) score = rng.below(100);
    const std::optional<std::string> level = rng.below(5) == 0 ? std::nullopt : std::optional<std::string>("C");
    const bool insufficient = rng.below(4) == 0;
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', '1', {}, {}, 0, 0, {}, '[]', '{}')",
                    id, score ? std::to_string(*score) : "NULL", sql_text(level), insufficient ? 1 : 0, at));
    // A judgment enters the history if its evidence was sufficient and it has a level; a missing
    // score does not keep it out.
    if (!insufficient && level) standing.push_back({id, score, *level, at});
    // Most judged sessions are stored; the rest are left out of the join.
    if (rng.below(6) != 0) {
      const std::optional<std::string> repo =
          rng.below(3) == 0 ? std::nullopt : std::optional<std::string>(fmt::format("r{}", rng.below(4)));
      // The doubled braces are how fmt writes literal ones, so the stored JSON reads like
      // {"worktreePath":"/w/3"}.
      sql(fmt::format("INSERT INTO agent_sessions (id, agent, started_at, repo, redaction_policy_version, raw_json) "
                      "VALUES ('{}', 'codex', '{}', {}, 'v1', '{{\"worktreePath\":\"/w/{}\"}}')",
                      id, at, sql_text(repo), i % 7));
      // The project view needs a stored session but keeps judgments with insufficient evidence or
      // no level, so neither expected list contains the other.
      projects.push_back({id, repo, fmt::format("/w/{}", i % 7), score, level, insufficient, at});
    }
  }
  const HelmJudgmentStore store(pool());

  // Newest first; judgments of one instant in stored order.
  std::ranges::stable_sort(standing, std::greater<>{}, &JudgmentPoint::judged_at);
  // The last limit exceeds the 400 judgments inserted, which checks that asking for too many
  // returns just what is there.
  for (const std::int64_t limit : {1, 20, 200, 1000}) {
    auto want = standing;
    want.resize(std::min<std::size_t>(want.size(), static_cast<std::size_t>(limit)));
    EXPECT_EQ(store.history(limit).value(), want) << limit;
  }

  // The two sides are swapped for the time alone, so times run newest first while ids in a tie run
  // upwards: s003 comes before s010.
  std::ranges::sort(projects, [](const ProjectJudgment& a, const ProjectJudgment& b) {
    return std::tie(b.judged_at, a.session_id) < std::tie(a.judged_at, b.session_id);
  });
  for (const std::int64_t limit : {1, 37, 500}) {
    auto want = projects;
    want.resize(std::min<std::size_t>(want.size(), static_cast<std::size_t>(limit)));
    EXPECT_EQ(store.project_judgments(limit).value(), want) << limit;
  }
}

TEST_F(WindowReads, DayNegativeItemsAgreeWithAFoldOverEveryRow) {
  WindowRows rng(75);
  struct Row {
    std::string session_id;
    std::string judged_at;
    std::vector<std::string> ids;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    // With 120 possible ids for 300 rows, sessions recur and keep several history rows each. The
    // item id is unique and carries the insertion number, so it identifies a row when it is read
    // back.
    Row r{fmt::format("s{:03}", rng.below(120)), rng.instant(), {fmt::format("n{}", i)}};
    sql(fmt::format("INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, judged_at, negative_item_ids, origin_gate_version) VALUES ('{}', '1.0', "
                    "50, NULL, 0, 0, 0, '{}', '[\"{}\"]', 1)",
                    r.session_id, r.judged_at, r.ids.front()));
    rows.push_back(std::move(r));
  }
  const HelmJudgmentStore store(pool());
  for (const char* zone_name : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    const auto zone = window_zone(zone_name);
    for (const char* day : {"2026-02-28", "2026-03-01", "2026-03-03", "2026-03-05"}) {
      std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> want;
      for (const auto& r : rows) {
        const auto local = local_day::day_of(r.judged_at, zone);
        ASSERT_TRUE(local.has_value());
        if (*local == day) want.emplace_back(r.judged_at, r.session_id, r.ids);
      }
      const auto got = store.daily_negative_items(day, zone).value();
      std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> got_rows;
      std::map<std::string, std::string> at_of;
      // The store returns sessions and item ids without the time, so the time is looked up again
      // through the unique item id.
      for (const auto& r : rows) at_of[r.ids.front()] = r.judged_at;
      for (const auto& [session, ids] : got) {
        // Each row was given one item, so an answer that merged several rows of a session would
        // fail here.
        ASSERT_EQ(ids.size(), 1u);
        got_rows.emplace_back(at_of[ids.front()], session, ids);
      }
      // Newest first, and rows of one instant newest stored first.
      for (std::size_t i = 1; i < got_rows.size(); ++i) {
        const auto& [at_a, s_a, ids_a] = got_rows[i - 1];
        const auto& [at_b, s_b, ids_b] = got_rows[i];
        EXPECT_GE(at_a, at_b);
        if (at_a == at_b) {
          // The number after the n is the insertion order, so n17 must come before n4 in a tie. It
          // is compared as a number because as text n4 would be the greater.
          EXPECT_GT(std::stoi(ids_a.front().substr(1)), std::stoi(ids_b.front().substr(1))) << at_a;
        }
      }
      // The order was checked above against the neighbours, so both sides are now sorted to
      // compare their content alone.
      std::ranges::sort(want);
      std::ranges::sort(got_rows);
      EXPECT_EQ(got_rows, want) << zone_name << " " << day;
    }
  }
}

}  // namespace
}  // namespace dadid::daemon::store
