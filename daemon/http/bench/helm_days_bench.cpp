// GET /helm/days?days=365 and GET /helm/calibration on the built `serve`
// over a year of capture: 365 days × 3 sessions × 60 events, a fifth of them
// hand-typed prompts, every tenth session still open, and a judgment and a
// label per day. Each route is measured against its floor in the same run:
// the same reads through the same stores on one pool in this process, every
// row decoded into its record and nothing derived. Reports p50/p99 in ms per
// request and the ratio of the p50s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

// Seeds a ledger with a year of sessions by direct SQL, then starts the daemon on the same file
// while keeping its own pool open. Every round times a route over HTTP and straight afterwards the
// matching store reads in this process, first for the days and then for the calibration. The
// samples end up in one Timing per route, from which the percentiles and the p50 ratio are
// reported. The seeding must be committed before the daemon starts, and both sides must use the
// same time zone, or they would not read the same window.
constexpr int kDays = 365;
constexpr int kSessionsPerDay = 3;
constexpr int kEventsPerSession = 60;
constexpr int kRounds = 12;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The local days (UTC here) of the last year, oldest first, ending today.
std::vector<std::string> last_year() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::vector<std::string> out;
  // Counts from 364 days back down to 0, which gives 365 days with today as the last.
  for (int back = kDays - 1; back >= 0; --back) {
    out.push_back(local_day::day_text(std::chrono::year_month_day{today - std::chrono::days{back}}));
  }
  return out;
}

// Writes 1,095 sessions with 65,700 events in a single transaction, which spares a commit for each
// row. Any failure returns before the COMMIT, so a false result means the seed was not committed.
bool seed(const store::LedgerPool& pool) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto& c = **conn;
  if (!c.exec_script("BEGIN", "seed")) return false;
  static constexpr protocol::AgentSessionEventKind kWork[] = {
      protocol::AgentSessionEventKind::kToolCall, protocol::AgentSessionEventKind::kCommandResult,
      protocol::AgentSessionEventKind::kAssistantMessage, protocol::AgentSessionEventKind::kTestResult};
  // Numbers the sessions across all days, 0 to 1094. It picks the open sessions, the scores and
  // the labels, so changing where it is raised changes all three.
  int n = 0;
  for (const auto& day : last_year()) {
    for (int s = 0; s < kSessionsPerDay; ++s, ++n) {
      protocol::AgentSession session;
      session.id = fmt::format("{}-s{}", day, s);
      // The three sessions start at 09:00, 13:00 and 17:00 and, where they end, do so 90 minutes
      // later, so those of one day never overlap.
      session.started_at = fmt::format("{}T{:02}:00:00.000Z", day, 9 + s * 4);
      // Left unset for n = 0, 10, 20 and so on, 110 sessions in all; the column is then NULL.
      if (n % 10 != 0) session.ended_at = fmt::format("{}T{:02}:30:00.000Z", day, 10 + s * 4);
      session.redaction_policy_version = "v1";
      auto st = c.prepare("INSERT INTO agent_sessions (id, agent, started_at, ended_at, redaction_policy_version, "
                          "raw_json) VALUES (?, 'claude_code', ?, ?, 'v1', ?)",
                          "seed session");
      // The columns and raw_json are filled from the same record, so the two forms of a session
      // agree. The || chain stops at the first failure, so a statement that was not prepared is
      // never bound.
      if (!st || !st->bind_all(session.id, session.started_at, session.ended_at, protocol::write_agent_session(session)) ||
          !st->run()) {
        return false;
      }
      for (int i = 0; i < kEventsPerSession; ++i) {
        protocol::AgentSessionEvent e;
        e.id = fmt::format("{}-e{:02}", session.id, i);
        e.session_id = session.id;
        // One event every 30 seconds: i = 25 falls at minute 12, second 30, and the last, i = 59,
        // at 29:30, well before the session's end.
        e.observed_at = fmt::format("{}T{:02}:{:02}:{:02}.000Z", day, 9 + s * 4, i / 2, (i % 2) * 30);
        std::optional<std::string> authorship;
        if (i % 5 == 0) {
          e.kind = protocol::AgentSessionEventKind::kTaskPrompt;
          // 25 is a multiple of 5, so each session gets this one prompt that merely approves; its
          // other eleven prompts name a field and a file.
          e.summary = i == 25 ? "proceed with the plan" : fmt::format("rename the {} field in src/mod{}.rs", i, s);
          // The verdict goes into the record and, as "human", into the column. For the other
          // events both stay empty.
          e.authorship = protocol::AuthorshipVerdict{.authorship = protocol::Authorship::kHuman, .declared = true};
          authorship = "human";
        } else {
          // Multiples of 5 are already taken by prompts, yet the rest still spread evenly: each of
          // the four kinds comes up 12 times in a session.
          e.kind = kWork[i % 4];
          e.summary = fmt::format("step {} of the change in src/mod{}.rs", i, s);
          // Test results sit at i = 3, 7, 11 and so on. Those divisible by 3 fail, such as 3 and
          // 27, which makes 4 failures out of 12.
          if (e.kind == protocol::AgentSessionEventKind::kTestResult) e.test_passed = i % 3 != 0;
          // Command results sit at i % 4 == 1, where only 21 and 49 are divisible by 7, so two
          // commands in a session fail.
          if (e.kind == protocol::AgentSessionEventKind::kCommandResult) e.exit_code = i % 7 == 0 ? 1 : 0;
        }
        auto ins = c.prepare("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, "
                             "authorship) VALUES (?, ?, ?, ?, ?, ?)",
                             "seed event");
        if (!ins ||
            !ins->bind_all(e.id, e.session_id, std::string(dadid::json::to_wire(e.kind)), e.observed_at,
                           protocol::write_agent_session_event(e), authorship) ||
            !ins->run()) {
          return false;
        }
      }
      // Sits inside the session loop, so a day gets three judgments, one for each session, with
      // scores running from 50 to 89.
      auto judged = c.prepare("INSERT INTO helm_judgment_history (session_id, rubric_version, score, p_count, "
                              "n_count, insufficient_evidence, judged_at, origin_gate_version) VALUES (?, 'v1', ?, "
                              "0, 0, 0, ?, 1)",
                              "seed judgment");
      if (!judged || !judged->bind_all(session.id, std::int64_t{50 + n % 40}, day + "T23:00:00.000Z") ||
          !judged->run()) {
        return false;
      }
    }
    auto label = c.prepare("INSERT INTO day_labels (local_day, label, note, labelled_at) VALUES (?, ?, NULL, ?)",
                           "seed label");
    // n has already moved past the day's sessions: it is 3 after the first day (good) and 6 after
    // the second (bad). The labels alternate only because the number of sessions per day is odd.
    if (!label || !label->bind_all(day, std::string(n % 2 ? "good" : "bad"), day + "T23:30:00.000Z") ||
        !label->run()) {
      return false;
    }
  }
  return static_cast<bool>(c.exec_script("COMMIT", "seed"));
}

// The floor of GET /helm/days: the window's sessions and each one's events,
// decoded, and the judge statistics.
std::size_t days_floor(const store::LedgerPool& pool, local_day::Zone zone, const std::string& bound) {
  const store::AgentSessionStore sessions(pool);
  std::size_t events = 0;
  const auto listed = sessions.list_sessions_active_since(bound);
  if (!listed) return 0;
  // One query per session. A failed read counts as no events instead of ending the run, so it
  // would show up as a lower events_read.
  for (const auto& s : *listed) events += sessions.list_events(s.id).value_or(std::vector<protocol::AgentSessionEvent>{}).size();
  benchmark::DoNotOptimize(store::HelmJudgmentStore(pool).daily_stats(kDays, zone));
  return events;
}

// The floor of GET /helm/calibration: the newest sessions, their events and
// the labels, decoded.
std::size_t calibration_floor(const store::LedgerPool& pool) {
  const store::AgentSessionStore sessions(pool);
  std::size_t events = 0;
  // The limit lies above the 1,095 seeded sessions, so it cuts nothing off here.
  const auto listed = sessions.list_recent_sessions(2000);
  if (!listed) return 0;
  for (const auto& s : *listed) events += sessions.list_events(s.id).value_or(std::vector<protocol::AgentSessionEvent>{}).size();
  benchmark::DoNotOptimize(store::DayLabelStore(pool).list());
  return events;
}

// Entries at the same index come from the same round, as both lists grow together.
struct Timing {
  std::vector<double> http;
  std::vector<double> floor;
};

void report(benchmark::State& state, const std::string& name, Timing& t) {
  const double http_p50 = percentile(t.http, 0.50);
  const double floor_p50 = percentile(t.floor, 0.50);
  state.counters[name + "_http_p50_ms"] = http_p50;
  state.counters[name + "_http_p99_ms"] = percentile(t.http, 0.99);
  state.counters[name + "_floor_p50_ms"] = floor_p50;
  state.counters[name + "_floor_p99_ms"] = percentile(t.floor, 0.99);
  state.counters[name + "_ratio_p50"] = http_p50 / floor_p50;
}

void BM_HelmDays(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const auto ledger = dir / "ledger.sqlite";
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"tok\"\nledger_path = \"" + ledger.string() + "\"\n";
    auto pool = store::open_ledger(ledger);
    if (!pool || !seed(*pool)) {
      state.SkipWithError("seeding failed");
      return;
    }
    // The same zone as the TZ handed to the daemon below, so the floor's window begins where the
    // route's does.
    auto zone = local_day::zone_named("UTC");
    const auto first = last_year().front();
    const auto bound = local_day::earliest_instant_of(first, *zone);
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home", {{"TZ", "UTC"}});
    testing::RawHttpConnection conn(daemon.port());

    // Times from sending to the complete reply and checks the status afterwards. A bad status
    // throws, and nothing here catches it, so a broken route ends the run instead of adding a
    // quick error reply to the samples.
    auto get = [&](const std::string& target, std::size_t& bytes) {
      const auto start = Clock::now();
      conn.send("GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n");
      const auto r = conn.read_response(false, 120s);
      const double ms = ms_since(start);
      if (r.status != 200) throw std::runtime_error(target + ": " + std::to_string(r.status) + " " + r.body);
      bytes = r.body.size();
      return ms;
    };
    Timing days;
    Timing calibration;
    std::size_t days_bytes = 0;
    std::size_t calibration_bytes = 0;
    std::size_t events = 0;
    // Interleaved, so both sides see the same machine; the first round warms
    // the caches.
    for (int round = 0; round < kRounds + 1; ++round) {
      const double d = get("/helm/days?days=365", days_bytes);
      auto start = Clock::now();
      events = days_floor(*pool, *zone, *bound);
      const double df = ms_since(start);
      const double c = get("/helm/calibration", calibration_bytes);
      start = Clock::now();
      benchmark::DoNotOptimize(calibration_floor(*pool));
      const double cf = ms_since(start);
      // 13 rounds run and 12 are kept. The skip comes after all four measurements, so the floors
      // are warmed up as well as the routes.
      if (round == 0) continue;
      days.http.push_back(d);
      days.floor.push_back(df);
      calibration.http.push_back(c);
      calibration.floor.push_back(cf);
    }
    report(state, "days", days);
    report(state, "calibration", calibration);
    state.counters["days_body_bytes"] = static_cast<double>(days_bytes);
    state.counters["events_read"] = static_cast<double>(events);
  }
}

// A single iteration, since the seeding is costly and the rounds inside already give the samples.
// Real time also counts the waiting for the daemon process.
BENCHMARK(BM_HelmDays)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
