// Answers kept between writes to the ledger, over real HTTP on a real
// ledger: a second read is answered from what was kept, byte for byte, and
// the first read after a write has what the write stored.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/time/time.hpp"
#include "intake_fixture.hpp"
#include "pause_fixture.hpp"

namespace dadid::daemon::http {
namespace {

class KeptRoutes : public testfix::IntakeServer {
 protected:
  void open_session(const std::string& id) {
    const auto r = post("/sessions", fmt::format(R"({{"id":"{}","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z",)"
                                                 R"("redactionPolicyVersion":"v1"}})",
                                                 id));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void prompt(const std::string& session, int n) {
    const auto r = post("/sessions/" + session + "/events",
                        fmt::format(R"({{"id":"{}-p{}","sessionId":"{}","kind":"task_prompt",)"
                                    R"("observedAt":"2026-03-01T10:00:{:02}.000Z","summary":"prompt {}"}})",
                                    session, n, session, n, n));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void draft(const std::string& session) {
    protocol::SessionMemoryDraft d;
    d.id = "draft_" + session;
    d.session_id = session;
    d.problem = "the flaky test";
    d.redaction_policy_version = "v1";
    d.created_at = "2026-03-01T11:00:00.000Z";
    ASSERT_TRUE(store::DraftStore(*pool_).insert(d));
  }
  void judge(const std::string& session, int score) {
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', 'r', {}, 'B', 0, 0, 0, '[]', "
                    "'2026-03-01T12:00:00.000Z')",
                    session, score));
  }
};

TEST_F(KeptRoutes, KeptUntilTheNextWriteThenReadAgain) {
  start(base_state());
  open_session("s1");
  prompt("s1", 1);
  draft("s1");
  judge("s1", 70);

  // Each route, what a write changes in its answer.
  const std::vector<std::string> targets = {"/sessions/s1/transcript", "/sessions/s1/steering", "/drafts",
                                            "/helm/project-scores",     "/authorship/hosts",     "/authorship/trend",
                                            "/dogfood/next-action"};
  std::vector<std::string> before;
  for (const auto& target : targets) {
    const auto first = get(target);
    ASSERT_EQ(first.status, 200) << target << ": " << first.body;
    const auto reads = state_->kept_answers->reads();
    const auto again = get(target);
    EXPECT_EQ(state_->kept_answers->reads(), reads) << target << " was read again, not kept";
    EXPECT_EQ(again.status, 200) << target;
    EXPECT_EQ(again.headers, first.headers) << target;
    EXPECT_EQ(again.body, first.body) << target;
    before.push_back(first.body);
  }
  EXPECT_GT(state_->kept_answers->kept_bytes(), 0u);

  open_session("s2");
  prompt("s1", 2);
  draft("s2");
  judge("s2", 40);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto after = get(targets[i]);
    ASSERT_EQ(after.status, 200) << targets[i] << ": " << after.body;
    EXPECT_NE(after.body, before[i]) << targets[i] << " still answers what was kept before the write";
  }
  EXPECT_NE(get("/drafts").body.find("draft_s2"), std::string::npos);
  EXPECT_NE(get("/helm/project-scores").body.find(R"("sessionId":"s2")"), std::string::npos);

  // A failure is answered, never kept: the next read tries again.
  const auto missing = get("/sessions/nope/transcript");
  EXPECT_EQ(missing.status, 404);
  const auto reads = state_->kept_answers->reads();
  EXPECT_EQ(get("/sessions/nope/transcript").status, 404);
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);
}

// ---- the history reads kept by the day, the query and the credential ----

// A clock the test moves between requests.
class MovedClock {
 public:
  explicit MovedClock(std::string now) : now_(std::make_shared<Now>(std::move(now))) {}
  time::Clock clock() const {
    return [now = now_] {
      std::lock_guard lock(now->mu);
      return now->text;
    };
  }
  void set(std::string text) const {
    std::lock_guard lock(now_->mu);
    now_->text = std::move(text);
  }

 private:
  struct Now {
    explicit Now(std::string t) : text(std::move(t)) {}
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Now> now_;
};

class KeptHistoryReads : public KeptRoutes {
 protected:
  // A judgment as the helm stores it: the current one and its history row.
  void judged(const std::string& session, int score, const std::string& at) {
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{0}', 'r', {1}, 'B', 0, 0, 0, '[]', "
                    "'{2}');"
                    "INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, judged_at, origin_gate_version) VALUES ('{0}', 'r', {1}, 'B', 0, 0, 0, "
                    "'{2}', 1)",
                    session, score, at));
  }
  void scored(const std::string& session, const std::string& at) {
    sql(fmt::format("INSERT INTO scoring_jobs (session_id, state, enqueued_at, started_at, finished_at) VALUES "
                    "('{0}', 'scored', '{1}', '{1}', '{1}')",
                    session, at));
  }
  void card(const std::string& id, const std::string& at) {
    protocol::DadidEvent e;
    e.id = "evt-" + id;
    e.kind = protocol::DadidEventKind::kGitCommit;
    e.occurred_at = "2026-03-01T08:00:00.000Z";
    e.observed_at = e.occurred_at;
    e.workspace_root = "/w";
    e.repo = "app";
    e.branch = "main";
    e.summary = "work";
    protocol::Guidance g;
    g.id = id;
    g.event_id = e.id;
    g.created_at = at;
    g.dedupe_key = "dedupe-" + id;
    g.candidate.rule_id = "rule.test";
    g.candidate.category = "test";
    g.candidate.confidence = protocol::Confidence::kHigh;
    g.candidate.title = "card " + id;
    const auto r = pool_->with_transaction([&](store::Connection& tx) -> Result<void> {
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
      DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // The read's bytes, and whether the ledger was read for it.
  struct Read {
    testing::RawResponse response;
    bool read = false;
  };
  Read read(const std::string& target) {
    const auto reads = state_->kept_answers->reads();
    auto r = get(target);
    return {std::move(r), state_->kept_answers->reads() != reads};
  }
};

TEST_F(KeptHistoryReads, KeptUntilAWriteTheNextDayOrANewCredential) {
  const MovedClock clock("2026-03-02T12:00:00.000Z");
  AppState s = base_state();
  s.clock = clock.clock();
  s.model_keys = std::make_shared<model::FileModelKeyStore>(dir_ / "model-key");
  const auto keys = s.model_keys;
  start(std::move(s));
  ASSERT_TRUE(store::app_settings::write(*pool_, store::app_settings::kScoreVisibility, "direction",
                                         "2026-03-01T00:00:00.000Z"));
  // No prompts: their follow-ups write after the answer, between reads.
  open_session("s1");
  judged("s1", 70, "2026-03-01T10:00:00.000Z");
  scored("s1", "2026-03-02T11:00:00.000Z");
  card("g1", "2026-03-01T08:00:01.000Z");

  struct Target {
    std::string path;
    bool by_day;  // its answer follows from the local day by the clock
  };
  const std::vector<Target> targets = {
      {"/standing", false},           {"/scoring/queue", true},
      {"/patterns/repeated", false},  {"/guidance/recent", false},
      {"/guidance/recent?limit=1", false},
      {"/digest/daily", true},        {"/digest/daily/shareable", true},
      {"/stats/daily", false},
  };
  std::vector<std::string> before;
  for (const auto& t : targets) {
    const auto first = read(t.path);
    ASSERT_EQ(first.response.status, 200) << t.path << ": " << first.response.body;
    EXPECT_TRUE(first.read) << t.path;
    const auto again = read(t.path);
    EXPECT_FALSE(again.read) << t.path << " was read again, not kept";
    EXPECT_EQ(again.response.status, 200) << t.path;
    EXPECT_EQ(again.response.headers, first.response.headers) << t.path;
    EXPECT_EQ(again.response.body, first.response.body) << t.path;
    before.push_back(first.response.body);
  }
  // The query is kept as the read understands it: the default count and a
  // mode's other spelling share the answer.
  const auto spelled = read("/guidance/recent?limit=%2B10&mode=high");
  EXPECT_FALSE(spelled.read);
  EXPECT_EQ(spelled.response.body, before[3]);
  EXPECT_NE(before[5].find(R"("date":"2026-03-01")"), std::string::npos) << before[5];
  // Yesterday named is the same answer.
  const auto named = read("/digest/daily?date=2026-03-01");
  EXPECT_FALSE(named.read);
  EXPECT_EQ(named.response.body, before[5]);

  // A write: each answer has what it stored.
  open_session("s2");
  judged("s2", 40, "2026-03-01T11:00:00.000Z");
  scored("s2", "2026-03-02T11:30:00.000Z");
  card("g2", "2026-03-01T08:00:02.000Z");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto after = read(targets[i].path);
    ASSERT_EQ(after.response.status, 200) << targets[i].path << ": " << after.response.body;
    EXPECT_TRUE(after.read) << targets[i].path;
    EXPECT_NE(after.response.body, before[i]) << targets[i].path << " still answers what was kept before the write";
    before[i] = after.response.body;
  }
  EXPECT_NE(before[0].find(R"("judgedSessions":2)"), std::string::npos) << before[0];
  EXPECT_NE(before[1].find(R"("scoredToday":2)"), std::string::npos) << before[1];
  EXPECT_NE(before[5].find(R"("sessionsJudged":2)"), std::string::npos) << before[5];

  // The next day: what follows from the day is read again, the rest is kept.
  clock.set("2026-03-03T12:00:00.000Z");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto next = read(targets[i].path);
    ASSERT_EQ(next.response.status, 200) << targets[i].path;
    EXPECT_EQ(next.read, targets[i].by_day) << targets[i].path;
    EXPECT_EQ(next.response.body != before[i], targets[i].by_day) << targets[i].path << ": " << next.response.body;
  }
  EXPECT_NE(get("/digest/daily").body.find(R"("date":"2026-03-02")"), std::string::npos);
  // The day before, named, is still the one kept.
  const auto named_after = read("/digest/daily?date=2026-03-01");
  EXPECT_FALSE(named_after.read);
  EXPECT_EQ(named_after.response.body, before[5]);
  EXPECT_NE(get("/scoring/queue").body.find(R"("scoredToday":0)"), std::string::npos);

  // A credential stored outside the ledger changes the queue's judge at once.
  const auto without = get("/scoring/queue");
  EXPECT_NE(without.body.find(R"("judgeState":"none")"), std::string::npos) << without.body;
  ASSERT_TRUE(keys->set_credential(model::ModelCredential{.provider = model::ModelProvider::Anthropic, .key = "k"}));
  const auto with = read("/scoring/queue");
  EXPECT_TRUE(with.read);
  EXPECT_NE(with.response.body.find(R"("judgeState":"available")"), std::string::npos) << with.response.body;

  // A failure is answered, never kept: the next read tries again.
  sql("ALTER TABLE helm_judgments RENAME TO helm_judgments_aside;"
      "ALTER TABLE helm_judgment_history RENAME TO helm_judgment_history_aside;"
      "ALTER TABLE scoring_jobs RENAME TO scoring_jobs_aside");
  for (const std::string target : {"/standing", "/scoring/queue", "/digest/daily"}) {
    for (int i = 0; i < 2; ++i) {
      const auto failed = read(target);
      EXPECT_NE(failed.response.status, 200) << target << ": " << failed.response.body;
      EXPECT_TRUE(failed.read) << target << " answered a kept failure";
    }
  }
}

// The stand-up follows from the clock too, through the week's cutoff: what
// was kept answers while as many merged decisions pass the cutoff, and not
// once one has aged out of it.
// The pause report is kept while a settle pass would write nothing: the
// first request after a trial's window closes, or after a write, settles
// and reads afresh.
TEST_F(KeptHistoryReads, PauseReportKeptUntilAWindowClosesOrAWrite) {
  const std::string start_at = "2026-03-02T12:00:00.000Z";
  const MovedClock clock(start_at);
  AppState s = base_state();
  s.clock = clock.clock();
  start(std::move(s));
  const auto now = time::unix_secs_of(start_at).value();
  const auto trial = [&](const std::string& session, std::int64_t assigned) {
    sql(testfix::insert_trial_sql({.session_id = session,
                                   .assigned_at = time::unix_secs_to_rfc3339(assigned),
                                   .local_day = "2026-02-16"}));
  };
  // Its window closes 10 s from now.
  trial("open", now - pause::settle::kWindowSecs + 10);

  // The first settles (nothing is due) and keeps nothing; the next is read
  // once and kept.
  const auto first = read("/pause/experiment");
  ASSERT_EQ(first.response.status, 200) << first.response.body;
  const auto second = read("/pause/experiment");
  EXPECT_TRUE(second.read);
  const auto third = read("/pause/experiment");
  EXPECT_FALSE(third.read);
  EXPECT_EQ(third.response.body, first.response.body);
  EXPECT_EQ(third.response.body, second.response.body);

  // The window closes: settled and read again, then kept again.
  clock.set(time::unix_secs_to_rfc3339(now + 10));
  const auto settled = read("/pause/experiment");
  ASSERT_EQ(settled.response.status, 200) << settled.response.body;
  EXPECT_NE(settled.response.body, first.response.body);
  EXPECT_EQ(count("SELECT count(*) FROM pause_trials WHERE outcome IS NOT NULL"), 1);
  EXPECT_EQ(read("/pause/experiment").response.body, settled.response.body);
  EXPECT_TRUE(read("/pause/experiment").read);
  EXPECT_FALSE(read("/pause/experiment").read);

  // A write.
  trial("later", now);
  const auto written = read("/pause/experiment");
  EXPECT_NE(written.response.body, settled.response.body);
  EXPECT_TRUE(read("/pause/experiment").read);
  EXPECT_FALSE(read("/pause/experiment").read);
}

TEST_F(KeptRoutes, StandupKeptWhileTheSameDecisionsAreRecent) {
  const auto now = std::make_shared<std::string>("2026-03-08T12:00:00.000Z");
  auto s = base_state();
  s.clock = [now] { return *now; };
  start(std::move(s));
  const store::DecisionStore decisions(*pool_);
  const auto decide = [&](const std::string& id, protocol::DecisionStatus status,
                          std::optional<std::string> resolved_at) {
    protocol::Decision d;
    d.id = id;
    d.claim = "claim of " + id;
    d.status = status;
    d.created_at = "2026-03-01T00:00:00.000Z";
    d.resolved_at = std::move(resolved_at);
    ASSERT_TRUE(decisions.insert_if_absent(d));
  };
  decide("ages-out", protocol::DecisionStatus::kMerged, "2026-03-02T12:00:00.000Z");
  decide("never-resolved", protocol::DecisionStatus::kMerged, std::nullopt);
  decide("open", protocol::DecisionStatus::kProposed, std::nullopt);

  const auto first = get("/standup");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("recentlyShared":2)"), std::string::npos) << first.body;
  const auto reads = state_->kept_answers->reads();
  // Later, with the same decisions within the week: kept.
  for (const char* later : {"2026-03-08T12:00:00.000Z", "2026-03-09T11:59:59.999Z", "2026-03-09T12:00:00.000Z"}) {
    *now = later;
    const auto again = get("/standup");
    EXPECT_EQ(again.body, first.body) << later;
    EXPECT_EQ(state_->kept_answers->reads(), reads) << later << ": read again, not kept";
  }
  // A millisecond on, one has aged out: read afresh, then kept again.
  *now = "2026-03-09T12:00:00.001Z";
  const auto aged = get("/standup");
  ASSERT_EQ(aged.status, 200) << aged.body;
  EXPECT_NE(aged.body.find(R"("recentlyShared":1)"), std::string::npos) << aged.body;
  EXPECT_EQ(aged.body.find(R"("id":"ages-out")"), std::string::npos) << aged.body;
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);
  EXPECT_EQ(get("/standup").body, aged.body);
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);

  // A write: its decision is in the first read after it.
  decide("just-merged", protocol::DecisionStatus::kMerged, "2026-03-09T12:00:00.000Z");
  const auto written = get("/standup");
  EXPECT_NE(written.body.find(R"("recentlyShared":2)"), std::string::npos) << written.body;
  EXPECT_NE(written.body.find(R"("id":"just-merged")"), std::string::npos) << written.body;

  // Failures are answered every time, never kept: a resolution time that
  // does not parse, and a stored record that does not decode.
  decide("bad-time", protocol::DecisionStatus::kMerged, "last tuesday");
  for (int i = 0; i < 2; ++i) {
    const auto r = get("/standup");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("unparseable resolved_at"), std::string::npos) << r.body;
  }
  sql("DELETE FROM decisions WHERE id = 'bad-time'");
  sql("INSERT INTO decisions (id, status, kind, scope, created_at, raw_json) VALUES ('torn', 'merged', 'other', "
      "'personal', '2026-03-01T00:00:00.000Z', '{\"id\":\"torn\"}')");
  const auto before_failures = state_->kept_answers->reads();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/standup").status, 500);
  EXPECT_EQ(state_->kept_answers->reads(), before_failures + 2);
  sql("DELETE FROM decisions WHERE id = 'torn'");
  EXPECT_EQ(get("/standup").body, written.body);
}

}  // namespace
}  // namespace dadid::daemon::http
