// One pass of the scoring worker on a real ledger, against a loopback mock
// provider: budget, claims, pre-filter, substance, outcomes, bus events and
// the day's call counts.

#include <algorithm>
#include <map>

#include "scoring_fixture.hpp"

namespace dadid::daemon::scoring_worker::testing {
namespace {

// One scenario for a drain pass: arrange sets up the ledger, provider and config, and the other
// fields are what must hold afterwards. A field left out is still checked at its default: no
// events, no call rows, no requests and no warnings. Only logs is open-ended, as other lines may
// appear besides those listed.
struct DrainRow {
  const char* name;
  std::function<void(ScoringFixture&, config::ScoringConfig&)> arrange;
  int passes = 1;
  // Per session, in publication order.
  std::map<std::string, std::vector<std::string>> events;
  // "session|state|attempts|waiting_for_substance|skip_reason"
  std::vector<std::string> jobs;
  // "utc_date|calls", one entry for each day with a row.
  std::vector<std::string> calls;
  std::size_t requests = 0;
  std::vector<std::string> logs = {};
  // The exact number of warning lines, so an unexpected warning fails the row too.
  std::size_t warnings = 0;
  std::function<void(ScoringFixture&)> also = {};
};

// Found by GoogleTest through argument-dependent lookup, so a failing row is reported by its name
// and not as a dump of bytes.
void PrintTo(const DrainRow& row, std::ostream* os) { *os << row.name; }

class Drain : public ScoringFixture, public ::testing::WithParamInterface<DrainRow> {};

MockResponse status(int code) { return MockResponse{code, "{}"}; }

// The argument is ignored; every scored session publishes the same two states.
std::vector<std::string> judged(const std::string&) { return {"judging", "judged"}; }

// In the jobs column a claim adds one attempt, which stays only when the pass fails: scored,
// skipped and deferred jobs end at 0. Unless a row sets a cap, a pass may claim 4 jobs, and the
// charges fall on 2026-03-04.
const std::vector<DrainRow> kRows = {
    {.name = "no credential: nothing claimed, no warning",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       ASSERT_TRUE(f.keys_->remove());
       f.add_scorable("a");
     },
     .jobs = {"a|queued|0|0|NULL"}},
    {.name = "cap 0: nothing claimed",
     .arrange = [](ScoringFixture& f, config::ScoringConfig& c) {
       // A cap of 0 is not the same as no cap: it leaves no calls, so no job is permitted, whereas
       // an unset cap leaves only max_concurrent_jobs as the limit.
       c.daily_call_cap = 0;
       f.add_scorable("a");
     },
     .jobs = {"a|queued|0|0|NULL"}},
    {.name = "cap 10 with 9 calls today: nothing claimed",
     .arrange = [](ScoringFixture& f, config::ScoringConfig& c) {
       // One call is left, but a job is budgeted at two: 1 / 2 rounds down to 0, and the last call
       // of the day goes unused.
       c.daily_call_cap = 10;
       f.sql("INSERT INTO scoring_calls (utc_date, calls) VALUES ('2026-03-04', 9)");
       f.add_scorable("a");
     },
     .jobs = {"a|queued|0|0|NULL"},
     .calls = {"2026-03-04|9"}},
    {.name = "cap 10 with 7 calls today (and 50 yesterday): one job",
     .arrange = [](ScoringFixture& f, config::ScoringConfig& c) {
       // 10 - 7 leaves 3 calls, and 3 / 2 permits one job, bringing the day to 9. Yesterday's 50
       // would exhaust the cap if they were counted, so the row also shows that only the pass date
       // matters.
       c.daily_call_cap = 10;
       f.sql("INSERT INTO scoring_calls (utc_date, calls) VALUES ('2026-03-04', 7), ('2026-03-03', 50)");
       f.add_scorable("a", "2026-03-04T00:00:01.000Z");
       f.add_scorable("b", "2026-03-04T00:00:02.000Z");
     },
     .events = {{"a", judged("a")}},
     .jobs = {"a|scored|0|0|NULL", "b|queued|0|0|NULL"},
     .calls = {"2026-03-03|50", "2026-03-04|9"},
     .requests = 2},
    {.name = "cap 5 and no calls: two jobs though four are allowed",
     .arrange = [](ScoringFixture& f, config::ScoringConfig& c) {
       // 5 / 2 permits two jobs, which spend 4 calls; the third session waits although a fifth
       // call is left.
       c.daily_call_cap = 5;
       f.add_scorable("a", "2026-03-04T00:00:01.000Z");
       f.add_scorable("b", "2026-03-04T00:00:02.000Z");
       f.add_scorable("c", "2026-03-04T00:00:03.000Z");
     },
     .events = {{"a", judged("a")}, {"b", judged("b")}},
     .jobs = {"a|scored|0|0|NULL", "b|scored|0|0|NULL", "c|queued|0|0|NULL"},
     .calls = {"2026-03-04|4"},
     .requests = 4,
     .logs = {"scored session automatically session_id=a turns=2"}},
    {.name = "10 jobs, 4 permitted: oldest by enqueued_at, then session id",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // s9 has the highest id but the earliest time, so it goes first. s1 to s8 share one time
       // and are taken by id, which gives s1, s2 and s3 the other three places. s0 sorts first by
       // id yet waits, because it was queued last.
       f.add_scorable("s9", "2026-03-04T00:00:01.000Z");
       for (int i = 1; i <= 8; ++i) f.add_scorable("s" + std::to_string(i), "2026-03-04T00:00:05.000Z");
       f.add_scorable("s0", "2026-03-04T00:00:09.000Z");
     },
     .events = {{"s9", judged("")}, {"s1", judged("")}, {"s2", judged("")}, {"s3", judged("")}},
     .jobs = {"s0|queued|0|0|NULL", "s1|scored|0|0|NULL", "s2|scored|0|0|NULL", "s3|scored|0|0|NULL",
              "s4|queued|0|0|NULL", "s5|queued|0|0|NULL", "s6|queued|0|0|NULL", "s7|queued|0|0|NULL",
              "s8|queued|0|0|NULL", "s9|scored|0|0|NULL"},
     .calls = {"2026-03-04|8"},
     .requests = 8},
    {.name = "later passes claim the rest",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // The three passes claim 4, 4 and 2 jobs; the last one stops early when the queue has no
       // more to give. Ten jobs at two calls each make 20.
       for (int i = 0; i < 10; ++i) f.add_scorable("s" + std::to_string(i));
     },
     .passes = 3,
     .events = {{"s0", judged("")}, {"s1", judged("")}, {"s2", judged("")}, {"s3", judged("")},
                {"s4", judged("")}, {"s5", judged("")}, {"s6", judged("")}, {"s7", judged("")},
                {"s8", judged("")}, {"s9", judged("")}},
     .jobs = {"s0|scored|0|0|NULL", "s1|scored|0|0|NULL", "s2|scored|0|0|NULL", "s3|scored|0|0|NULL",
              "s4|scored|0|0|NULL", "s5|scored|0|0|NULL", "s6|scored|0|0|NULL", "s7|scored|0|0|NULL",
              "s8|scored|0|0|NULL", "s9|scored|0|0|NULL"},
     .calls = {"2026-03-04|20"},
     .requests = 20},
    {.name = "attempts 3 is never claimed",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       f.add_scorable("a");
       // The limit is applied when claiming, so the job stays queued and publishes nothing.
       f.sql("UPDATE scoring_jobs SET attempts = 3");
     },
     .jobs = {"a|queued|3|0|NULL"}},
    {.name = "one human prompt: deferred, nothing charged",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // One real human prompt is enough to pass the pre-filter, but it is short of the two that
       // MIN_EVIDENCED_ITEMS asks for. The loop prompt does not count as human.
       f.add_session("a", {{"please refactor the parser"}, {"loop prompt", Authorship::kLoop}});
       // Starts at 1 so that the expected 0 shows deferral clearing the attempts, not merely
       // taking back the one the claim added.
       f.sql("UPDATE scoring_jobs SET attempts = 1");
     },
     .events = {{"a", {"judging"}}},
     .jobs = {"a|queued|0|1|NULL"},
     .logs = {"session has too little authored steering to judge yet; left queued session_id=a "
              "authored_human_turns=1 needed=2"},
     .also = [](ScoringFixture& f) {
       EXPECT_EQ(f.texts("SELECT enqueued_at FROM scoring_jobs", 1), std::vector<std::string>{kNow});
     }},
    {.name = "every prompt machine-injected: skipped",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // No prompt here is human, so the substance test would fail as well; the skipped state
       // shows that the pre-filter decides first.
       f.add_session("a", {{"run the nightly loop", Authorship::kLoop}, {"agent says go", Authorship::kAgent},
                           {"template text", Authorship::kTemplate}});
     },
     .events = {{"a", {"judging", "skipped"}}},
     .jobs = {"a|skipped|0|0|all_machine_injected"},
     .logs = {"pre-filter skipped session; no provider call made session_id=a reason=all_machine_injected"}},
    {.name = "only trivial human prompts: skipped",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) { f.add_session("a", {{"k"}, {"  "}}); },
     .events = {{"a", {"judging", "skipped"}}},
     .jobs = {"a|skipped|0|0|no_judgeable_steering"}},
    {.name = "pre-filter off: the same session is scored",
     .arrange = [](ScoringFixture& f, config::ScoringConfig& c) {
       c.prefilter_enabled = false;
       // "k" and the blank prompt are both human-authored, so they make up the two turns the
       // substance test needs. With the filter on, they were skipped in the row before.
       f.add_session("a", {{"k"}, {"  "}});
     },
     .events = {{"a", judged("a")}},
     .jobs = {"a|scored|0|0|NULL"},
     .calls = {"2026-03-04|2"},
     .requests = 2},
    {.name = "a failed pass: charged 2, attempts kept, not a job error",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // Both requests go out and both fail, so two calls are charged although nothing was scored.
       f.respond_with([](const RecordedRequest&) { return status(500); });
       f.add_scorable("a");
       // Goes from 1 to 2: a failed pass keeps the attempt its claim added.
       f.sql("UPDATE scoring_jobs SET attempts = 1");
     },
     .events = {{"a", {"judging", "failed"}}},
     .jobs = {"a|failed|2|0|NULL"},
     .calls = {"2026-03-04|2"},
     .requests = 2,
     .logs = {"automatic scoring failed session_id=a error=http error: anthropic score returned status 500"},
     .warnings = 1,
     .also = [](ScoringFixture& f) {
       EXPECT_EQ(f.texts("SELECT last_error, finished_at FROM scoring_jobs", 2),
                 std::vector<std::string>{std::string("http error: anthropic score returned status 500|") + kNow});
     }},
    {.name = "zero turn scores still scored",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // An empty list is a valid answer, not a failure: the job ends as scored with 0 turns and
       // pays for both calls.
       f.answer({{"scores", nlohmann::json::array()}}, ScoringFixture::verdicts_json());
       f.add_scorable("a");
     },
     .events = {{"a", judged("a")}},
     .jobs = {"a|scored|0|0|NULL"},
     .calls = {"2026-03-04|2"},
     .requests = 2,
     .logs = {"scored session automatically session_id=a turns=0"}},
    {.name = "an unverified local origin: failed, no request, nothing charged",
     .arrange = [](ScoringFixture& f, config::ScoringConfig&) {
       // The mock server's own address serves as the local runtime, so a request sent by mistake
       // would show up in the request count.
       auto url = model::LocalRuntimeBaseUrl::parse(f.server_.base_url());
       ASSERT_TRUE(url.has_value());
       f.set_credential({model::ModelProvider::LocalSlm, "", *url});
       f.add_scorable("a");
     },
     .events = {{"a", {"judging", "failed"}}},
     .jobs = {"a|failed|1|0|NULL"},
     .calls = {"2026-03-04|0"},
     .warnings = 1,
     .also = [](ScoringFixture& f) {
       EXPECT_EQ(f.texts("SELECT last_error FROM scoring_jobs", 1),
                 std::vector<std::string>{"config error: local-slm runtime origin has not been verified by this "
                                          "daemon process; re-activate it through PUT /model/local-runtime"});
     }},
};

// Arranging comes first, since it may change the config that the context is built from, and log
// capture starts after it so that set-up lines are not counted. The same context and pool serve
// every pass of a row.
TEST_P(Drain, OnePassOnARealLedger) {
  const DrainRow& row = GetParam();
  config::ScoringConfig config = enabled();
  row.arrange(*this, config);
  // A failed ASSERT inside arrange returns only from that lambda, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  LogCapture logs;
  const auto ctx = context(config);
  // Two threads per job, as process_claimed needs one for the job and one for its judging request.
  JobPool pool(2 * config.max_concurrent_jobs);
  for (int i = 0; i < row.passes; ++i) {
    auto r = drain_once(ctx, pool);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::map<std::string, std::vector<std::string>> seen;
  // Events arrive as "session:state". They are grouped by session because jobs run side by side
  // and their events can interleave in any order, while the order within one session is fixed.
  for (const auto& e : events()) {
    const auto colon = e.find(':');
    seen[e.substr(0, colon)].push_back(e.substr(colon + 1));
  }
  EXPECT_EQ(seen, row.events);
  EXPECT_EQ(jobs(), row.jobs);
  EXPECT_EQ(calls(), row.calls);
  EXPECT_EQ(server_.requests().size(), row.requests);
  for (const auto& want : row.logs) EXPECT_EQ(logs.with(want).size(), 1u) << want;
  EXPECT_EQ(logs.with("warning").size(), row.warnings) << ::testing::PrintToString(logs.lines());
  // Holds for the failed rows too: a provider failure is a recorded outcome, and only a ledger
  // failure counts as a job error.
  EXPECT_TRUE(logs.with("a concurrent scoring job failed").empty());
  if (row.also) row.also(*this);
}

// GoogleTest allows only letters, digits and underscores in these names, so the index is used
// instead of the row's descriptive name.
INSTANTIATE_TEST_SUITE_P(Rows, Drain, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// A claim that fails part-way through a pass puts the jobs the pass already
// claimed back in the queue, their attempt not counted, and sends nothing.
TEST_F(Drain, AFailedClaimPutsTheEarlierClaimsBack) {
  config::ScoringConfig config = enabled();
  add_scorable("a");
  add_scorable("b", "2026-03-04T00:00:01.000Z");
  // Aborts only the update that would claim b. Other changes of state, such as a's claim and its
  // return to "queued", go through.
  sql("CREATE TRIGGER refuse_b BEFORE UPDATE OF state ON scoring_jobs "
      "WHEN NEW.session_id = 'b' AND NEW.state = 'processing' BEGIN SELECT RAISE(ABORT, 'claim refused'); END");
  JobPool pool(2 * config.max_concurrent_jobs);
  auto r = drain_once(context(config), pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("claim refused"), std::string::npos) << r.error().display();
  EXPECT_EQ(jobs(), (std::vector<std::string>{"a|queued|0|0|NULL", "b|queued|0|0|NULL"}));
  EXPECT_TRUE(server_.requests().empty());
  // Not even a row with 0 calls: no job reached finish, which is what writes the day's count.
  EXPECT_TRUE(calls().empty());
}

// Each case opens a ledger of its own, so counts do not carry over from one to the next.
TEST(PermittedInFlight, BudgetOfThePassDate) {
  struct Case {
    std::optional<std::uint32_t> cap;
    std::int64_t calls;
    std::uint32_t max;
    std::uint32_t want;
  };
  // Columns are cap, calls made, max jobs and jobs expected. {10, 12, 4, 0} is a day already over
  // its cap, which must give 0 and not wrap round; in {100, 0, 3, 3} the budget would allow 50
  // jobs and max holds it to 3.
  const Case cases[] = {{std::nullopt, 500, 4, 4}, {10, 0, 4, 4}, {10, 7, 4, 1}, {10, 9, 4, 0}, {10, 10, 4, 0},
                        {10, 12, 4, 0},           {5, 0, 4, 2},  {0, 0, 4, 0},  {100, 0, 3, 3}};
  for (const auto& c : cases) {
    dadid::testing::TempDir dir;
    auto pool = store::open_ledger(dir / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value());
    const store::ScoringQueueStore queue(*pool);
    // The count is seeded through finish for a job that was never queued; the calls are charged
    // all the same. With 0 calls no row is written, and a missing day must read as 0.
    if (c.calls > 0) {
      ASSERT_TRUE(queue.finish("x", store::FinishState::kScored, "t", std::nullopt, "2026-03-04",
                               static_cast<std::uint32_t>(c.calls)));
    }
    config::ScoringConfig config;
    config.daily_call_cap = c.cap;
    config.max_concurrent_jobs = c.max;
    EXPECT_EQ(permitted_in_flight(queue, config, "2026-03-04").value(), c.want)
        << "cap " << c.cap.value_or(0) << " calls " << c.calls;
    // The next day starts with its full budget whatever was spent before: cap 10 with 12 calls
    // gives 0 on the 4th but min(4, 10 / 2) = 4 on the 5th.
    EXPECT_EQ(permitted_in_flight(queue, config, "2026-03-05").value(),
              c.cap ? std::min<std::uint32_t>(c.max, *c.cap / 2) : c.max);
  }
}

TEST(DateAndSubstance, UtcDateOf) {
  EXPECT_EQ(utc_date_of("2025-03-04T05:06:07.890Z"), "2025-03-04");
  EXPECT_EQ(utc_date_of("2025-12-31T23:59:59.999Z"), "2025-12-31");
  EXPECT_EQ(utc_date_of("no-time-here"), "no-time-here");
}

}  // namespace
}  // namespace dadid::daemon::scoring_worker::testing
