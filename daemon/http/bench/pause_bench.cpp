// The pause routes on the built `serve` (temp HOME, TZ set), each against
// the same ledger reads decoded in this process with nothing computed, in
// the same run:
// - POST /pause/evaluate on a session of 500 events touching files, with
//   2,000 behaviour events of other sessions, 100 merged decisions and
//   20,000 commits of its worktree in the last 90 days; nothing fires, so
//   every request runs the five triggers in full and claims nothing;
// - GET /pause/experiment settling 500 closed trials across 5 worktrees
//   (their outcomes are cleared between requests, untimed), then tallying
//   and listing them.
// Sequential requests on one keep-alive connection; GET /health is the
// floor of the frame and the loopback round trip. Reported as p50/p95 per
// request and their ratio to the decoded reads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/tests/pause_fixture.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/pause/workspace.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/version_history.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

// Starts the daemon as a separate process, fills its ledger through a pool opened here, and times
// requests on one connection next to the same reads made directly through the stores. The
// workspace folders and the config come first, then the daemon, then the seeding, and only then
// the timing. One value of now and one local day, taken before seeding, serve both the seeded
// times and the direct reads. The evaluation rounds leave the ledger ready for the next round, but
// an experiment request settles trials, so those rounds reset the outcomes first. Checks on counts
// and answers stop the run if either side did less work than intended.
constexpr const char* kZone = "Europe/Berlin";
constexpr int kSessionEvents = 500;
constexpr int kBehaviourEvents = 2'000;
constexpr int kDecisions = 100;
constexpr int kCommits = 20'000;
constexpr int kTrials = 500;
constexpr int kWorktrees = 5;
constexpr int kCommitsPerWorktree = 1'000;
constexpr int kEvaluateRounds = 60;
constexpr int kExperimentRounds = 8;
constexpr std::int64_t kDay = 86'400;

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}
// Unwraps a store result, moving the value out to the caller, or throws with the store's own error
// text added. A result that carries no value skips the return, so the same call serves plain
// writes.
template <class T>
T must(dadid::daemon::Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Runs a script on a connection borrowed for this call alone, so a transaction must begin and end
// within the one script. On failure the whole script becomes the error message.
void exec(const store::LedgerPool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  must(conn.has_value(), "acquire");
  must((*conn)->exec_script(sql, "bench").has_value(), sql);
}

// The session under evaluation: reads before every acceptance, no failures,
// no corrections, plain paths each revised many times but by small commits:
// every trigger looks and none fires.
void seed_evaluation(const store::LedgerPool& pool, const std::string& root, std::int64_t now) {
  const store::AgentSessionStore sessions(pool);
  protocol::AgentSession s;
  s.id = "bench";
  s.worktree_path = root;
  s.started_at = "2026-06-01T08:00:00.000Z";
  s.redaction_policy_version = "v1";
  must(sessions.upsert_session(s), "session");
  // Builds one event. Tool calls and user decisions name their first file in the summary, so the
  // list must not be empty for those kinds.
  auto event = [&](const std::string& session, int i, protocol::AgentSessionEventKind kind,
                   std::vector<std::string> files) {
    protocol::AgentSessionEvent e;
    // The index is padded to five digits, so ids of one session sort as text in the order they
    // were made: bench_00042 comes before bench_00100.
    e.id = fmt::format("{}_{:05}", session, i);
    e.session_id = session;
    e.kind = kind;
    e.observed_at = fmt::format("2026-06-01T{:02}:{:02}:{:02}.000Z", 8 + i / 3600, i / 60 % 60, i % 60);
    e.files_touched = std::move(files);
    // Reads the path from the event, because the files argument has just been moved from.
    if (kind == protocol::AgentSessionEventKind::kToolCall) e.summary = "Read " + e.files_touched[0];
    if (kind == protocol::AgentSessionEventKind::kUserDecision) {
      e.decision = protocol::AgentDecision::kAccepted;
      e.summary = "Edit " + e.files_touched[0] + ":1-20";
    }
    if (kind == protocol::AgentSessionEventKind::kCommandResult) e.exit_code = 0;
    return e;
  };
  // Yields 40 distinct paths, since i % 40 settles both parts: path(45) is src/mod5/file5.rs, the
  // same as path(5).
  auto path = [](int i) { return fmt::format("src/mod{}/file{}.rs", i % 20, i % 40); };
  std::vector<protocol::AgentSessionEvent> events;
  for (int i = 0; i < kSessionEvents; ++i) {
    // Five events in a row share one path: a read, an accepted edit, a file touch, a command that
    // exits with 0 and another read. For i = 5 to 9 that path is path(1), so the read comes before
    // the acceptance of the same file.
    const int k = i % 5;
    const auto kind = k == 0   ? protocol::AgentSessionEventKind::kToolCall
                      : k == 1 ? protocol::AgentSessionEventKind::kUserDecision
                      : k == 2 ? protocol::AgentSessionEventKind::kFileTouch
                      : k == 3 ? protocol::AgentSessionEventKind::kCommandResult
                               : protocol::AgentSessionEventKind::kToolCall;
    events.push_back(event("bench", i, kind, {path(i / 5)}));
  }
  for (int o = 0; o < 20; ++o) {
    // A copy of the evaluated session with only the id changed, so worktree and start time are the
    // same. These sessions must exist before their events are imported below.
    protocol::AgentSession other = s;
    other.id = fmt::format("other{:02}", o);
    must(sessions.upsert_session(other), "other session");
  }
  for (int i = 0; i < kBehaviourEvents; ++i) {
    const auto kind = i % 2 == 0 ? protocol::AgentSessionEventKind::kToolCall : protocol::AgentSessionEventKind::kUserDecision;
    // Each of the 20 sessions gets 100 events. Both the kind and the session follow i, so
    // even-numbered sessions hold only tool calls and odd-numbered ones only accepted edits. The
    // lib paths stay apart from the src paths of the evaluated session.
    events.push_back(event(fmt::format("other{:02}", i % 20), i, kind, {fmt::format("lib/area{}/f.rs", i % 7)}));
  }
  for (const auto& e : events) must(sessions.import_event(e), "event");

  const store::DecisionStore decisions(pool);
  for (int i = 0; i < kDecisions; ++i) {
    protocol::Decision d;
    d.id = fmt::format("d{:03}", i);
    d.claim = "decided " + d.id;
    d.kind = protocol::DecisionKind::kArchitecture;
    d.confidence = protocol::Confidence::kHigh;
    d.status = protocol::DecisionStatus::kMerged;
    // Each decision names a module of its own, gateway000 to gateway099, and none of these names
    // occurs in the seeded paths.
    d.entities = {{protocol::EntityKind::kModule, fmt::format("gateway{:03}", i)}};
    d.created_at = fmt::format("2026-05-{:02}T10:00:00.000Z", 1 + i % 28);
    must(decisions.insert_if_absent(d), "decision");
  }

  std::vector<dadid::daemon::http::testfix::Commit> commits;
  for (int i = 0; i < kCommits; ++i) {
    // One commit each 300 seconds from 85 days ago: 20,000 of them span about 69 days, so the last
    // lies some 15 days back. All fall inside the 90-day lookback, with five days to spare at its
    // old end.
    commits.push_back({now - 85 * kDay + i * 300, {path(i % 100), path((i + 1) % 100), "README.md"}});
  }
  must(dadid::daemon::http::testfix::add_commits(pool, root, commits, "ev"), "commits");
}

// 500 shown and withheld trials assigned 20 to 40 days ago over five
// worktrees, each with 1,000 commits over 60 days.
void seed_experiment(const store::LedgerPool& pool, const std::vector<std::string>& roots, std::int64_t now) {
  std::string sql = "BEGIN;";
  for (int t = 0; t < kTrials; ++t) {
    // The step is 20 days / 500 = 3,456 seconds, so trial 0 was assigned 40 days ago and trial 499
    // just over 20 days ago.
    const std::int64_t assigned = now - 40 * kDay + t * (20 * kDay / kTrials);
    sql += dadid::daemon::http::testfix::insert_trial_sql(
        {.session_id = fmt::format("t{:03}", t),
         .assignment = t % 3 == 0 ? "withheld" : "shown",
         .touched_paths = fmt::format(R"(["src/mod{}/file{}.rs","docs/x{}.md"])", t % 20, t % 40, t % 9),
         .workspace_root = roots[static_cast<std::size_t>(t % kWorktrees)],
         .assigned_at = time::unix_secs_to_rfc3339(assigned),
         .local_day = "2026-05-01"});
  }
  exec(pool, sql + "COMMIT;");
  for (int w = 0; w < kWorktrees; ++w) {
    std::vector<dadid::daemon::http::testfix::Commit> commits;
    for (int i = 0; i < kCommitsPerWorktree; ++i) {
      // The step is 60 days / 1,000 = 5,184 seconds. Commits start ten days before the oldest
      // trial and run to almost ten days after now, so no trial lies at the edge of the history.
      commits.push_back({now - 50 * kDay + i * (60 * kDay / kCommitsPerWorktree),
                         {fmt::format("src/mod{}/file{}.rs", i % 20, i % 40), "CHANGELOG.md"}});
    }
    must(dadid::daemon::http::testfix::add_commits(pool, roots[static_cast<std::size_t>(w)], commits, fmt::format("w{}_", w)),
         "commits");
  }
}

// What gathering reads, decoded, nothing judged.
void evaluation_reads(const store::LedgerPool& pool, const std::string& today, std::int64_t now) {
  const store::AgentSessionStore sessions(pool);
  auto events = must(sessions.list_events("bench"), "events");
  auto behaviour = must(sessions.behaviour_before("bench", 2'000), "behaviour");
  auto session = must(sessions.get_session("bench"), "session");
  // The root is made canonical before the lookup, and the history is found only if it equals the
  // root the commits were stored under.
  auto root = pause::workspace::canonical_workspace_root(session->worktree_path);
  // 7,776,000 seconds are 90 days. The cap of 20,000 equals kCommits, and the 2,000 above equals
  // kBehaviourEvents; raising either constant alone would make the size check below fail.
  auto revisions = must(store::VersionHistoryStore(pool).revisions_in({*root}, now - 7'776'000, now, 20'000), "lookback");
  auto decisions = must(store::DecisionStore(pool).list(protocol::DecisionStatus::kMerged), "decisions");
  auto budget = must(store::NudgeBudgetStore(pool).get_or_default(today), "budget");
  auto fired = must(store::PauseTrialStore(pool).fired_kinds("bench"), "fired");
  auto consent = must(store::app_settings::read(pool, store::app_settings::kPauseTrialConsent), "consent");
  benchmark::DoNotOptimize(events);
  benchmark::DoNotOptimize(revisions);
  // A read that came back short would lower the floor and inflate the ratio, so the sizes are
  // checked on each call, inside the timed span.
  must(events.size() == kSessionEvents && behaviour.size() == kBehaviourEvents && revisions.size() == kCommits &&
           decisions.size() == kDecisions,
       "evaluation reads");
}

// What the report reads, decoded, nothing settled or aggregated.
void experiment_reads(const store::LedgerPool& pool, std::int64_t now) {
  const store::PauseTrialStore trials(pool);
  const store::VersionHistoryStore history(pool);
  // The limit per pass must be at least kTrials, or the size check at the end fails.
  auto pending = must(trials.trials_awaiting_outcome(pause::settle::kTrialsPerPass), "awaiting");
  std::size_t revisions = 0;
  for (const auto& t : pending) {
    const auto assigned = *time::unix_secs_of(t.assigned_at);
    // A trial whose window is still open is passed over without a history query, though it still
    // counts as pending. Each closed trial costs one query of its own.
    if (now < assigned + pause::settle::kWindowSecs) continue;
    revisions += must(history.revisions_in_repository_of(*t.workspace_root, assigned,
                                                          assigned + pause::settle::kWindowSecs,
                                                          pause::settle::kWindowRevisionCap),
                      "window")
                     .size();
  }
  auto tallies = must(trials.outcome_tallies(), "tallies");
  auto recent = must(trials.recent_trials(200), "recent");
  auto consent = must(store::app_settings::read(pool, store::app_settings::kPauseTrialConsent), "consent");
  benchmark::DoNotOptimize(revisions);
  benchmark::DoNotOptimize(tallies);
  must(pending.size() == kTrials && recent.size() == 200, "experiment reads");
}

std::string post_evaluate() {
  const std::string body = R"({"sessionId":"bench"})";
  // The length is taken from the body, 21 bytes here, so the body can change without breaking the
  // framing on the shared connection.
  return "POST /pause/evaluate HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_PauseRoutes(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    // Resolves symbolic links in the temporary path, so the roots seeded below match the canonical
    // root that the evaluation reads compute.
    const std::string base = std::filesystem::canonical(dir.path()).string();
    std::vector<std::string> roots;
    for (int w = 0; w < kWorktrees; ++w) roots.push_back(base + "/wt" + std::to_string(w));
    const std::string eval_root = base + "/eval";
    for (const auto& r : roots) std::filesystem::create_directories(r);
    std::filesystem::create_directories(eval_root);
    std::filesystem::create_directories(dir / "home");
    const auto ledger = dir / "ledger.sqlite";
    const std::string config = "bearer_token = \"tok\"\nledger_path = \"" + ledger.string() + "\"\n";
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home", {{"TZ", kZone}});
    // A second pool on the daemon's ledger file: this process seeds, resets and reads through it
    // while the daemon runs.
    const auto pool = store::LedgerPool::create(ledger);

    const std::int64_t now = *time::unix_secs_of(time::now_rfc3339_millis());
    // Uses the zone that the daemon gets as TZ, so the budget is read for the same local day.
    const std::string today = *local_day::day_of(time::now_rfc3339_millis(), *local_day::zone_named(kZone));
    seed_evaluation(pool, eval_root, now);
    seed_experiment(pool, roots, now);

    testing::RawHttpConnection conn(daemon.port());
    // Sends one request and reads its answer to the end before returning, as the next one uses the
    // same connection. The time is taken before the answer is checked, so searching the body is
    // not counted. A wrong status or a missing piece of text throws with the first 300 bytes.
    auto timed = [&](const std::string& req, const std::string& expected) {
      const auto t0 = Clock::now();
      conn.send(req);
      const auto r = conn.read_response(false, 300s);
      const double ms = ms_since(t0);
      if (r.status != 200 || r.body.find(expected) == std::string::npos) {
        throw std::runtime_error(fmt::format("unexpected answer {} {}", r.status, r.body.substr(0, 300)));
      }
      return ms;
    };

    std::vector<double> health, evaluate, evaluate_floor, experiment, experiment_floor;
    for (int i = 0; i < 200; ++i) health.push_back(timed("GET /health HTTP/1.1\r\nHost: a\r\n\r\n", "ok"));
    for (int i = 0; i < kEvaluateRounds + 3; ++i) {
      // Expecting a null pause proves in each round that nothing fired, so the rounds repeat the
      // same work. Three extra rounds run first and are dropped, leaving 60 samples.
      const double route = timed(post_evaluate(), R"({"pause":null})");
      const auto t0 = Clock::now();
      evaluation_reads(pool, today, now);
      const double floor = ms_since(t0);
      if (i == 0) fmt::print(stderr, "evaluate {:.1f} ms, its reads {:.1f} ms\n", route, floor);
      if (i < 3) continue;  // warm-up
      evaluate.push_back(route);
      evaluate_floor.push_back(floor);
    }
    // Confirms from the ledger that the requests left no fired trial for this session.
    must(store::PauseTrialStore(pool).fired_kinds("bench")->empty(), "nothing fired");

    const std::string get_experiment =
        "GET /pause/experiment HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n";
    for (int i = 0; i < kExperimentRounds + 1; ++i) {
      // Puts the trials back to unsettled before the clock starts. Without this, rounds after the
      // first would find nothing to settle.
      exec(pool, "UPDATE pause_trials SET outcome = NULL, outcome_at = NULL");
      const auto t0 = Clock::now();
      // The direct reads must come before the request here: the route settles the trials, after
      // which none would be awaiting an outcome and the count of 500 would fail.
      experiment_reads(pool, now);
      const double floor = ms_since(t0);
      const double route = timed(get_experiment, R"("sessionsTotal":500)");
      fmt::print(stderr, "experiment {:.1f} ms, its reads {:.1f} ms\n", route, floor);
      if (i < 1) continue;
      experiment.push_back(route);
      experiment_floor.push_back(floor);
    }
    // The last experiment round ended with a request and no reset followed, so a tally without an
    // outcome would mean that the route left trials unsettled.
    for (const auto& tally : must(store::PauseTrialStore(pool).outcome_tallies(), "tallies")) {
      must(tally.outcome.has_value(), "every trial settled");
    }

    daemon.process().send_signal(SIGTERM);
    (void)daemon.process().wait(30s);

    // Writes two counters per series under names built from its label, such as evaluate_p50_ms;
    // the ratio loop below looks them up by the same pattern.
    const auto report = [&](const std::string& name, std::vector<double>& v) {
      state.counters[name + "_p50_ms"] = percentile(v, 0.50);
      state.counters[name + "_p95_ms"] = percentile(v, 0.95);
    };
    report("health", health);
    report("evaluate", evaluate);
    report("evaluate_reads", evaluate_floor);
    report("experiment", experiment);
    report("experiment_reads", experiment_floor);
    for (const std::string name : {"evaluate", "experiment"}) {
      for (const std::string q : {"p50", "p95"}) {
        // For evaluate and p50 this divides evaluate_p50_ms by evaluate_reads_p50_ms. It must
        // follow the reports, because looking up a counter not yet set would create it as zero.
        state.counters["ratio_" + name + "_" + q] =
            state.counters[name + "_" + q + "_ms"] / state.counters[name + "_reads_" + q + "_ms"];
      }
    }
  }
}
// A single iteration holds the whole set-up and all rounds, so the framework's own time covers
// seeding too. Wall time is the one that includes the work done in the daemon's process.
BENCHMARK(BM_PauseRoutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
