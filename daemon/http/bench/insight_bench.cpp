// GET /reveal/analysis at its read caps (20,000 prompts, 40,000 events, 500
// decisions, 50,000 turn scores) and GET /patterns/repeated over 40 sessions
// of 300 events, over real HTTP (the daemon's router in process on
// 127.0.0.1), each against the same reads decoded with nothing computed,
// interleaved in the same run. Reported as p50/p99 per request and the
// ratio of the p50s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/tests/components_fixture.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/reveal/history.hpp"
#include "daemon/store/reveal_store.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;

// The newest 40 sessions the patterns route reads, and older ones that fill
// the reveal's caps: 40 × 300 + 160 × 175 = 40,000 events, of which about
// 40 × 86 + 160 × 100 ≈ 19,400 prompts (two and four in every seven).
constexpr int kPatternSessions = 40;
constexpr int kPatternEvents = 300;
constexpr int kOlderSessions = 160;
// With four prompts in every seven events, 175 events hold exactly 25 × 4 = 100 prompts.
constexpr int kOlderEvents = 175;
constexpr int kDecisions = 500;
constexpr int kScores = 50'000;
constexpr int kRounds = 15;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Turns a failed step into an exception that names it. The seeding and the measuring go through
// it, so a failure ends the benchmark instead of leaving times over incomplete data.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Instructions the developer keeps typing, among one-off prompts.
const std::vector<std::string> kRepeated = {
    "always run the linter before committing", "never push straight to main", "use tabs for indentation",
    "write a test for every bug you fix", "keep functions under fifty lines"};

// `prompts_in_7` of every seven events are prompts.
void seed_session(store::Connection& c, const std::string& id, const std::string& started_at, int events,
                  int prompts_in_7, int& n) {
  protocol::AgentSession session;
  session.id = id;
  session.started_at = started_at;
  session.redaction_policy_version = "v1";
  auto st = c.prepare("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) "
                      "VALUES (?, 'claude_code', ?, 'v1', ?)",
                      "seed session");
  // The && chain stops at the first failure, so bind and run are reached only with a prepared
  // statement.
  must(st && st->bind_all(session.id, session.started_at, protocol::write_agent_session(session)) && st->run(),
       "seed session");
  for (int i = 0; i < events; ++i) {
    protocol::AgentSessionEvent e;
    e.id = fmt::format("{}-e{:03}", id, i);
    e.session_id = id;
    // Takes the date from the session's start and places the events from 10:00:00 on, one a
    // second; the 300th lands at 10:04:59.
    e.observed_at = fmt::format("{}T10:{:02}:{:02}.000Z", started_at.substr(0, 10), i / 60 % 60, i % 60);
    // With prompts_in_7 = 2, events 0 and 1 of every seven are prompts and 2 to 6 are tool calls.
    // 300 events make 42 full groups and six more, so 84 + 2 = 86 prompts.
    const bool prompt = i % 7 < prompts_in_7;
    e.kind = prompt ? protocol::AgentSessionEventKind::kTaskPrompt : protocol::AgentSessionEventKind::kToolCall;
    if (prompt) {
      // Runs on across all sessions, since the caller passes the same counter each time. It gives
      // each one-off prompt its own handler number, so no two of them are the same text.
      ++n;
      // Every fourth prompt repeats a fixed instruction, and dividing by 4 first walks through all
      // five: n = 4 takes entry 1, n = 8 entry 2 and n = 20 entry 0 again.
      e.summary = n % 4 == 0 ? kRepeated[static_cast<std::size_t>(n / 4) % kRepeated.size()]
                             : fmt::format("look at module {} and tidy the error paths in handler {}", n % 97, n);
      protocol::AuthorshipVerdict verdict;
      verdict.authorship = protocol::Authorship::kHuman;
      verdict.declared = true;
      e.authorship = verdict;
    } else {
      e.summary = fmt::format("edit src/module_{}.cpp", i % 13);
      e.files_touched = {fmt::format("src/module_{}.cpp", i % 13)};
    }
    auto ins = c.prepare("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         "seed event");
    // The column says "human" exactly where the record carries the verdict, and is NULL for tool
    // calls.
    const std::optional<std::string> authorship = prompt ? std::optional<std::string>("human") : std::nullopt;
    must(ins && ins->bind_all(e.id, e.session_id, std::string(dadid::json::to_wire(e.kind)), e.observed_at,
                              protocol::write_agent_session_event(e), authorship) &&
             ins->run(),
         "seed event");
  }
}

// Everything goes into one transaction, so the many thousand inserts share a single commit. A
// failed step throws before that commit is reached.
void seed(const store::LedgerPool& pool) {
  auto conn = pool.acquire();
  must(conn.has_value(), "acquire");
  auto& c = **conn;
  must(c.exec_script("BEGIN", "seed").has_value(), "begin");
  int n = 0;
  for (int s = 0; s < kOlderSessions; ++s) {
    // Dates run from January to June, 28 days to a month so that every date exists. s = 30 gives
    // 2026-02-03 at 00:30. The month is written after a fixed zero, so it has to stay below 10,
    // which would limit a larger kOlderSessions.
    seed_session(c, fmt::format("o{:03}", s), fmt::format("2026-0{}-{:02}T00:{:02}:00.000Z", 1 + s / 28, 1 + s % 28, s % 60),
                 kOlderEvents, 4, n);
  }
  for (int s = 0; s < kPatternSessions; ++s) {
    // All in August and so later than the older sessions, which makes these the newest 40. Days
    // repeat after 28, so p00 and p28 start at the same instant.
    seed_session(c, fmt::format("p{:02}", s), fmt::format("2026-08-{:02}T00:00:00.000Z", 1 + s % 28), kPatternEvents, 2,
                 n);
  }
  for (int d = 0; d < kDecisions; ++d) {
    auto st = c.prepare("INSERT INTO decisions (id, status, kind, scope, created_at, raw_json) VALUES (?, 'accepted', "
                        "'technical', 'repo', ?, ?)",
                        "seed decision");
    // Doubled braces are how fmt writes a literal brace; only the lone pair takes d. The JSON
    // holds just the claim and the reasoning, the rest is in the columns.
    must(st && st->bind_all(fmt::format("d{:03}", d), fmt::format("2026-07-{:02}T00:00:00.000Z", 1 + d % 28),
                            fmt::format(R"({{"claim":"use approach {} for the cache","reasoning":"it is simpler"}})", d)) &&
             st->run(),
         "seed decision");
  }
  for (int i = 0; i < kScores; ++i) {
    auto st = c.prepare("INSERT INTO turn_scores (session_id, seq, score, reason, scored_at) VALUES (?, ?, ?, '', ?)",
                        "seed score");
    // 100 scores to a session: i = 250 becomes t002, seq 50, score 40 + 250 % 60 = 50. The "t" ids
    // belong to none of the sessions seeded above.
    must(st && st->bind_all(fmt::format("t{:03}", i / 100), std::int64_t{i % 100}, std::int64_t{40 + i % 60},
                            std::string("2026-08-01T00:00:00.000Z")) &&
             st->run(),
         "seed score");
  }
  must(c.exec_script("COMMIT", "seed").has_value(), "commit");
}

struct Samples {
  std::vector<double> ms;
  double p50() { return percentile(ms, 0.50); }
  double p99() { return percentile(ms, 0.99); }
};

void report(benchmark::State& state, const std::string& name, Samples& http, Samples& floor) {
  state.counters[name + "_p50_ms"] = http.p50();
  state.counters[name + "_p99_ms"] = http.p99();
  state.counters[name + "_floor_p50_ms"] = floor.p50();
  state.counters[name + "_floor_p99_ms"] = floor.p99();
  state.counters[name + "_ratio_p50"] = http.p50() / floor.p50();
}

void BM_RevealAndPatterns(benchmark::State& state) {
  for (auto _ : state) {
    // Declared first and so destroyed last, after the pool and the server that use the ledger in
    // it.
    testing::TempDir dir;
    auto pool = store::open_ledger(dir.path() / "ledger.sqlite");
    must(pool.has_value(), "open ledger");
    seed(*pool);
    // The reveal route reads the consent before the history, and its floor below does the same, so
    // a grant has to be in place first.
    must(store::ConsentStore(*pool).grant("2026-08-01T00:00:00.000Z").has_value(), "grant");

    // The routes get the same pool that the floors use, so both sides read one ledger through one
    // pool.
    auto shared = std::make_shared<const http::AppState>(http::testfix::stand_in_state("tok", *pool));
    // Port 0 lets the system pick a free port, which server.port() tells afterwards.
    auto bound = http::Server::bind("127.0.0.1:0", http::router(shared));
    must(bound.has_value(), "bind");
    http::Server server = std::move(*bound);
    ShutdownSender stop;
    // serve() keeps this thread until the shutdown is sent. The lambda refers to server and stop,
    // so both must outlive the join further down.
    std::thread serving([&] { server.serve(stop.subscribe()); });
    const auto port = server.port();
    const auto get = [](const char* target) {
      // Asks the server to close after each reply, so unlike a keep-alive benchmark every round
      // sends its request on a connection of its own.
      return fmt::format("GET {} HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n", target);
    };
    const std::string get_reveal = get("/reveal/analysis");
    const std::string get_patterns = get("/patterns/repeated");

    // The floors: the routes' reads, decoded into their rows, nothing analysed.
    const store::ConsentStore consent(*pool);
    const reveal::history::HistoryReader history(*pool);
    const auto reveal_floor = [&] {
      must(consent.read().has_value(), "consent");
      // All four reads must succeed, since && would skip the later ones after a failure and make
      // the floor look cheaper than it is.
      must(history.prompts().has_value() && history.actions().has_value() && history.decisions().has_value() &&
               history.turn_scores().has_value(),
           "history");
    };
    const auto patterns_floor = [&] {
      // Made anew in each call, so nothing it holds carries over from one round to the next.
      store::RecentSessionIds recent;
      auto ids = recent.list(*pool, kPatternSessions);
      must(ids.has_value(), "sessions");
      must(store::list_user_turn_rows(*pool, *ids).has_value(), "rows");  // every row read and decoded
    };

    Samples reveal_http;
    Samples reveal_raw;
    Samples patterns_http;
    Samples patterns_raw;
    std::size_t patterns_found = 0;
    // Interleaved, so both sides see the same machine load.
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      auto r = testing::raw_http(port, get_reveal);
      reveal_http.ms.push_back(ms_since(t));
      // Checked after the sample is taken, so the check costs no measured time, and a bad reply
      // throws before any report is made.
      must(r.status == 200, "reveal status");
      t = Clock::now();
      reveal_floor();
      reveal_raw.ms.push_back(ms_since(t));

      t = Clock::now();
      r = testing::raw_http(port, get_patterns);
      patterns_http.ms.push_back(ms_since(t));
      must(r.status == 200, "patterns status");
      // Counts objects by their opening braces and takes off one for the outer object: four braces
      // mean three patterns. This holds only while each pattern is a flat object and no text
      // contains a brace; the seeded prompts have none.
      patterns_found = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '{')) - 1;
      t = Clock::now();
      patterns_floor();
      patterns_raw.ms.push_back(ms_since(t));
    }
    // Must come before the join, which would otherwise wait for a serve() that has no reason to
    // return.
    stop.send_shutdown();
    serving.join();

    // No round is dropped here, so the slower first request is part of these percentiles and, with
    // 15 samples, weighs on the p99.
    report(state, "reveal", reveal_http, reveal_raw);
    report(state, "patterns", patterns_http, patterns_raw);
    state.counters["patterns_found"] = static_cast<double>(patterns_found);
    // The first request finds the prompt caches empty; later ones reuse them.
    state.counters["patterns_first_ms"] = patterns_http.ms.front();
  }
}
// One iteration covers the seeding and all rounds, so the framework's own time includes the setup;
// the counters carry the results per request.
BENCHMARK(BM_RevealAndPatterns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
