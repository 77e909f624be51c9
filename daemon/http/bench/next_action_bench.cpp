// GET /dogfood/next-action over real HTTP (the daemon's router in process on
// 127.0.0.1) on a ledger of 100 sessions of 500 events each, with summaries
// from 200 bytes to 8 KiB, against the floor: the route's three statements
// run directly through sqlite3 on the same file with every row decoded into
// its record, in the same run and interleaved. Reported as p50/p99 per
// request and their ratio to the floor.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/tests/components_fixture.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;

// Seeds a fresh ledger, starts the router on a free loopback port in a second thread, then
// alternates one HTTP request with one pass of plain sqlite3 reads over the same file. Seeding
// must be finished before either side reads, and the direct pass first runs once untimed to prove
// that it sees all the events. Each round starts with a small commit through the raw connection,
// then times the route, then the reads. Both lists of times end as percentiles and ratios in the
// benchmark's counters, and the server thread is stopped and joined before they are computed.
constexpr int kSessions = 100;
constexpr int kEventsPerSession = 500;
constexpr std::size_t kMinSummary = 200;
constexpr std::size_t kMaxSummary = 8192;
constexpr int kRounds = 12;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Throws on false, so a failed step ends the run instead of leaving figures measured on a
// half-filled ledger.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Prose with the workflow's phrases in it, so every phrase test has text to
// read, cut to `bytes`.
std::string summary(int n, std::size_t bytes) {
  static const char* kLines[] = {
      "Ran a spec review and found two issues in the error handling, but the rest reads well. ",
      "Wrote spec for the new importer; the section on retries is still thin. ",
      "Incorporated the review findings and tightened the acceptance list. ",
      "No major issues, however one missing test around the empty input case. ",
      "Junior developer spec review complete: questions about naming only. ",
  };
  std::string text;
  // Starts at line n % 5 and cycles, so neighbouring events open with different phrases. n must
  // not be negative, since it picks the array index; the final resize may cut a sentence in the
  // middle.
  for (int i = n; text.size() < bytes; ++i) text += kLines[i % 5];
  text.resize(bytes);
  return text;
}

// Fills the ledger inside one transaction on one connection: 50,100 inserts that each committed
// alone would dominate the set-up time. A session goes in before its events. The columns repeat
// the fields that the statements filter and sort on, while raw_json holds the whole record that
// the readers decode.
void seed(const store::LedgerPool& pool) {
  auto conn = pool.acquire();
  must(conn.has_value(), "acquire");
  auto& c = **conn;
  must(c.exec_script("BEGIN", "seed").has_value(), "begin");
  static const protocol::AgentKind kAgents[] = {protocol::AgentKind::kClaudeCode, protocol::AgentKind::kCodex};
  for (int s = 0; s < kSessions; ++s) {
    protocol::AgentSession session;
    session.id = fmt::format("s{:03}", s);
    session.agent = kAgents[s % 2];
    session.worktree_path = fmt::format("/w/project-{}", s % 20);
    session.started_at = fmt::format("2026-06-01T{:02}:{:02}:00.000Z", s / 60, s % 60);
    session.redaction_policy_version = "v1";
    auto st = c.prepare("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) "
                        "VALUES (?, ?, ?, 'v1', ?)",
                        "seed session");
    must(st && st->bind_all(session.id, std::string(dadid::json::to_wire(session.agent)), session.started_at,
                            protocol::write_agent_session(session)) &&
             st->run(),
         "seed session");
    for (int i = 0; i < kEventsPerSession; ++i) {
      protocol::AgentSessionEvent e;
      e.id = fmt::format("{}-e{:03}", session.id, i);
      e.session_id = session.id;
      e.kind = i % 3 == 0 ? protocol::AgentSessionEventKind::kToolCall
                          : protocol::AgentSessionEventKind::kAssistantMessage;
      e.observed_at = fmt::format("2026-06-01T{:02}:{:02}:{:02}.000Z", 2 + s / 10, i / 60, i % 60);
      // Spreads the sizes over the range without a random source, so each run has the same ledger.
      // The modulus is 7993, which keeps both ends reachable: s = 0, i = 0 gives 200 bytes, s = 0,
      // i = 1 gives 200 + 820 = 1020, and s = 1, i = 0 gives 200 + 7919 = 8119.
      const std::size_t bytes = kMinSummary + static_cast<std::size_t>(s * 7919 + i * 104729) % (kMaxSummary - kMinSummary + 1);
      e.summary = summary(s + i, bytes);
      auto ins = c.prepare("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES (?, "
                           "?, ?, ?, ?)",
                           "seed event");
      must(ins && ins->bind_all(e.id, e.session_id, std::string(dadid::json::to_wire(e.kind)), e.observed_at,
                                protocol::write_agent_session_event(e)) &&
               ins->run(),
           "seed event");
    }
  }
  must(c.exec_script("COMMIT", "seed").has_value(), "commit");
}

// The floor: sqlite3 on its own connection, the route's three statements
// prepared per run as the store does, every raw_json decoded into its record.
class Raw {
 public:
  // Opens without the create flag, so the ledger file must exist already. The busy timeout lets
  // this connection wait up to five seconds for a lock, as the server's pool works on the same
  // file.
  explicit Raw(const std::filesystem::path& path) {
    must(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open raw");
    sqlite3_busy_timeout(db_, 5000);
    must(sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK, "wal");
  }
  ~Raw() { sqlite3_close(db_); }

  // A commit of its own, so the route's kept answer is read again: the
  // bench times a read of the ledger, not a kept answer.
  void touch() {
    must(sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS bench_touch (n INTEGER); INSERT INTO bench_touch VALUES (1)",
                      nullptr, nullptr, nullptr) == SQLITE_OK,
         "touch");
  }

  // Returns the number of events decoded.
  std::size_t run() {
    std::vector<protocol::AgentSession> sessions;
    // The limit of 101 is one more than the page kept below. With 100 seeded sessions the trim has
    // nothing to cut.
    each("SELECT raw_json FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT ?", {}, 101,
         [&](sqlite3_stmt* st) {
           auto s = protocol::read_agent_session(text(st, 0));
           must(s.has_value(), "decode session");
           sessions.push_back(std::move(*s));
         });
    if (sessions.size() > 100) sessions.resize(100);
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    std::string marks;
    // Builds one placeholder per id, so three ids give "?, ?, ?". The text is shared by the two
    // statements below, and both bind the ids in the same order.
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
    std::size_t links = 0;
    // An inner join, so a session without a repository yields no row. The seed sets no repository,
    // and the caller's check for exactly 50,000 holds only if this adds nothing to the returned
    // sum.
    each("SELECT s.id, s.repository_id, r.display_label FROM agent_sessions s JOIN repositories r ON r.repository_id "
         "= s.repository_id WHERE s.id IN (" + marks + ")",
         ids, {}, [&](sqlite3_stmt*) { ++links; });
    std::vector<protocol::AgentSessionEvent> events;
    each("SELECT raw_json FROM agent_session_events WHERE session_id IN (" + marks +
             ") ORDER BY observed_at ASC, id ASC",
         ids, {}, [&](sqlite3_stmt* st) {
           auto e = protocol::read_agent_session_event(text(st, 0));
           must(e.has_value(), "decode event");
           events.push_back(std::move(*e));
         });
    return events.size() + links;
  }

 private:
  // The view points into SQLite's own memory and is valid only until the statement steps again or
  // is finalized, so callers decode at once. The text is fetched before its length, because the
  // fetch may convert the value and change its byte count.
  static std::string_view text(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
  }

  // Prepares, binds, steps and finalizes one statement, calling row for each result. Placeholders
  // count from 1: the strings come first and last takes the next index, so with no strings the
  // session limit lands on 1.
  template <class F>
  void each(const std::string& sql, const std::vector<std::string>& args, std::optional<std::int64_t> last, F&& row) {
    sqlite3_stmt* st = nullptr;
    must(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
    int i = 1;
    for (const auto& a : args) sqlite3_bind_text(st, i++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    if (last) sqlite3_bind_int64(st, i, *last);
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    must(rc == SQLITE_DONE, "step");
    sqlite3_finalize(st);
  }

  sqlite3* db_ = nullptr;
};

void BM_NextActionRoute(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    auto pool = store::open_ledger(dir.path() / "ledger.sqlite");
    must(pool.has_value(), "open ledger");
    seed(*pool);

    auto shared = std::make_shared<const http::AppState>(http::testfix::stand_in_state("tok", *pool));
    auto bound = http::Server::bind("127.0.0.1:0", http::router(shared));
    must(bound.has_value(), "bind");
    http::Server server = std::move(*bound);
    ShutdownSender stop;
    std::thread serving([&] { server.serve(stop.subscribe()); });
    // Asks the server to close after the answer, as each round opens a new connection. The clock
    // starts before that connection is made, so the route's time includes connecting.
    const std::string get =
        "GET /dogfood/next-action HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n";

    Raw raw(dir.path() / "ledger.sqlite");
    // Untimed first pass: it checks the floor's work against the seed and also warms this
    // connection before the rounds.
    must(raw.run() == static_cast<std::size_t>(kSessions * kEventsPerSession), "floor reads every event");
    std::vector<double> route_ms;
    std::vector<double> floor_ms;
    std::size_t body_bytes = 0;
    // Interleaved, so both sides see the same machine load.
    for (int i = 0; i < kRounds; ++i) {
      raw.touch();
      auto t = Clock::now();
      testing::RawHttpConnection conn(server.port());
      must(conn.send(get), "send");
      const auto r = conn.read_response(false, std::chrono::minutes(5));
      route_ms.push_back(ms_since(t));
      must(r.status == 200, "route status");
      body_bytes = r.body.size();
      t = Clock::now();
      benchmark::DoNotOptimize(raw.run());
      floor_ms.push_back(ms_since(t));
    }
    // The shutdown signal must come before the join, or the join would wait for a server that is
    // still serving.
    stop.send_shutdown();
    serving.join();

    // With 12 rounds the p99 reflects little beyond the slowest ones. A ratio of 3 means the route
    // took three times as long as the bare reads.
    state.counters["route_p50_ms"] = percentile(route_ms, 0.50);
    state.counters["route_p99_ms"] = percentile(route_ms, 0.99);
    state.counters["floor_p50_ms"] = percentile(floor_ms, 0.50);
    state.counters["floor_p99_ms"] = percentile(floor_ms, 0.99);
    state.counters["ratio_p50"] = percentile(route_ms, 0.50) / percentile(floor_ms, 0.50);
    state.counters["ratio_p99"] = percentile(route_ms, 0.99) / percentile(floor_ms, 0.99);
    state.counters["body_bytes"] = static_cast<double>(body_bytes);
  }
}
// One iteration, because the body seeds its own ledger and loops over the rounds itself. Real time
// is used since the route's work runs on another thread; that figure includes the seeding, so the
// counters are the ones to read.
BENCHMARK(BM_NextActionRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
