// The scoring queue report and the requeue over real HTTP (the daemon's
// router in process on 127.0.0.1) on a ledger of 10,000 scoring jobs and 500
// sessions of 200 events, each against the same statements run directly
// through sqlite3 on the same file in the same run. Reported as p50/p99 per
// request and their ratio to the raw floor.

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
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;

// Fills a temporary ledger, serves it from a thread in this process, then alternates timed
// requests with the equivalent SQL on a second connection. The seeding comes first because both
// sides read the rows it commits. `Raw` repeats the report's and the requeue's statements without
// the HTTP layer, and `Samples` turns the recorded times into percentiles that end up as benchmark
// counters. The queue rounds run before the requeue rounds, since requeueing rewrites job states
// that the queue report counts.
constexpr int kSessions = 500;
constexpr int kEventsPerSession = 200;
constexpr int kJobs = 10'000;
constexpr int kQueueRounds = 60;
constexpr int kRequeueRounds = 8;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Throws rather than asserts, so a failed step stops the run in release builds too. Callers chain
// their conditions with `&&`, so a statement that failed to prepare is not dereferenced.
void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Writes all rows inside one transaction, which spares a commit per row for more than 100,000
// inserts. The data follows from the loop indices, apart from the one timestamp taken from the
// clock.
void seed(const store::LedgerPool& pool) {
  auto conn = pool.acquire();
  must(conn.has_value(), "acquire");
  auto& c = **conn;
  must(c.exec_script("BEGIN", "seed").has_value(), "begin");
  const std::string padding(300, 'x');
  for (int s = 0; s < kSessions; ++s) {
    protocol::AgentSession session;
    session.id = fmt::format("s{:04}", s);
    // Start times rise with the session number, one minute apart: s = 499 gives 08:19. Ordering by
    // `started_at` descending therefore matches counting the ids down, which the requeue's id list
    // relies on.
    session.started_at = fmt::format("2026-06-01T{:02}:{:02}:00.000Z", s / 60 % 24, s % 60);
    session.redaction_policy_version = "v1";
    auto st = c.prepare("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) "
                        "VALUES (?, 'claude_code', ?, 'v1', ?)",
                        "seed session");
    must(st && st->bind_all(session.id, session.started_at, protocol::write_agent_session(session)) && st->run(),
         "seed session");
    for (int i = 0; i < kEventsPerSession; ++i) {
      protocol::AgentSessionEvent e;
      e.id = fmt::format("{}-e{:03}", session.id, i);
      e.session_id = session.id;
      // One event in five is a prompt, so a session's 200 events hold 40 prompts and 160 tool
      // calls. The padding alone makes about 60,000 characters per session for the requeue to
      // read.
      e.kind = i % 5 == 0 ? protocol::AgentSessionEventKind::kTaskPrompt : protocol::AgentSessionEventKind::kToolCall;
      e.observed_at = fmt::format("2026-06-01T10:{:02}:{:02}.000Z", i / 60, i % 60);
      e.summary = fmt::format("step {} {}", i, padding);
      auto ins = c.prepare("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES (?, "
                           "?, ?, ?, ?)",
                           "seed event");
      must(ins && ins->bind_all(e.id, e.session_id, std::string(dadid::json::to_wire(e.kind)), e.observed_at,
                                protocol::write_agent_session_event(e)) &&
               ins->run(),
           "seed event");
    }
  }
  // Indexed by j % 5, so 10,000 jobs split into 4,000 scored and 2,000 each of failed, skipped and
  // queued.
  static const char* kStates[] = {"scored", "scored", "failed", "skipped", "queued"};
  const std::string today = time::now_rfc3339_millis();
  for (int j = 0; j < kJobs; ++j) {
    // The first 500 jobs take the ids of the seeded sessions, so requeueing those sessions meets
    // existing job rows. The rest, from j00500 on, have no session row.
    const std::string id = j < kSessions ? fmt::format("s{:04}", j) : fmt::format("j{:05}", j);
    const std::string state = kStates[j % 5];
    auto st = c.prepare("INSERT INTO scoring_jobs (session_id, state, enqueued_at, finished_at, last_error, "
                        "skip_reason, attempts) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        "seed job");
    // Queued jobs have no finish time. A third of the indices carry the seeding time, so among
    // scored jobs those with j % 15 equal to 0 or 6 finish today, 1,334 in all.
    const std::optional<std::string> finished =
        state == "queued" ? std::nullopt : std::optional<std::string>(j % 3 == 0 ? today : "2026-06-01T12:00:00.000Z");
    const std::optional<std::string> error = state == "failed" ? std::optional<std::string>("model down") : std::nullopt;
    const std::optional<std::string> reason =
        state == "skipped" ? std::optional<std::string>(j % 2 ? "too_short" : "all_machine_injected") : std::nullopt;
    must(st && st->bind_all(id, state, std::string("2026-06-01T00:00:00.000Z"), finished, error, reason,
                            std::int64_t{j % 3}) &&
             st->run(),
         "seed job");
  }
  // Only even-numbered sessions get a judgment, so the report's left join meets both matched rows
  // and rows with a null score.
  for (int s = 0; s < kSessions; s += 2) {
    auto st = c.prepare("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                        "insufficient_evidence, verdicts_json, judged_at) VALUES (?, 'v1', 70, 'B', 3, 1, 0, '[]', ?)",
                        "seed judgment");
    must(st && st->bind_all(fmt::format("s{:04}", s), std::string("2026-06-01T12:00:00.000Z")) && st->run(),
         "seed judgment");
  }
  must(c.exec_script("COMMIT", "seed").has_value(), "commit");
}

// The raw floor: sqlite3 on its own connection, statements prepared per run
// as the stores do, rows read but not decoded into records.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) {
    // Opened without the create flag, so a wrong path fails here instead of producing an empty
    // database.
    must(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open raw");
    // The server's pool uses the same file, so a lock held there is waited for up to five seconds
    // instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // SQLite keeps this setting per connection, so it has to be set here whatever the pool's
    // connections use.
    exec("PRAGMA foreign_keys=ON");
  }
  ~Raw() { sqlite3_close(db_); }

  void exec(const char* sql) { must(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

  // Runs `sql` with text arguments and reads every column of every row.
  std::size_t run(const char* sql, const std::vector<std::string>& args = {}, std::optional<std::int64_t> last = {}) {
    sqlite3_stmt* st = nullptr;
    must(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK, sql);
    int i = 1;
    for (const auto& a : args) sqlite3_bind_text(st, i++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    // The integer goes after the text arguments, because `i` already points at the next
    // placeholder: with "scored" and "failed" bound to 1 and 2, the limit lands on 3. It is bound
    // as a number because LIMIT needs one.
    if (last) sqlite3_bind_int64(st, i, *last);
    std::size_t bytes = 0;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int col = 0; col < sqlite3_column_count(st); ++col) {
        // Asking for text first makes SQLite convert numbers to text, so the byte count below is
        // the length of that form. A NULL column adds 0.
        sqlite3_column_text(st, col);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      }
    }
    // The loop also ends on an error, so the last code is checked to tell a finished statement
    // from a failed one.
    must(rc == SQLITE_DONE, sql);
    sqlite3_finalize(st);
    return bytes;
  }

  // The queue report's statements in its order.
  void queue(local_day::Zone zone) {
    run("SELECT state, COUNT(*) AS n FROM scoring_jobs GROUP BY state");
    run("SELECT COUNT(*) FROM scoring_jobs WHERE waiting_for_substance = 1");
    const std::string now = time::now_rfc3339_millis();
    run("SELECT calls FROM scoring_calls WHERE utc_date = ?", {now.substr(0, 10)});
    run("SELECT session_id, state, waiting_for_substance FROM scoring_jobs WHERE state != 'scored' ORDER BY "
        "session_id LIMIT 200");
    run("SELECT session_id FROM scoring_jobs WHERE state = ? ORDER BY started_at ASC LIMIT 1", {"processing"});
    // The day is taken in the given zone, while the stored times are UTC. The query below
    // therefore also accepts the UTC dates before and after, because a local day can overlap
    // either.
    const std::string day = local_day::day_of(now, zone).value();
    run("SELECT finished_at FROM scoring_jobs WHERE state = ? AND finished_at IS NOT NULL AND date(finished_at) IN "
        "(date(?, '-1 day'), ?, date(?, '+1 day'))",
        {"scored", day, day, day});
    run("SELECT skip_reason, COUNT(*) AS n FROM scoring_jobs WHERE state = ? AND skip_reason IS NOT NULL GROUP BY "
        "skip_reason ORDER BY skip_reason ASC",
        {"skipped"});
    run("SELECT session_id, last_error, finished_at FROM scoring_jobs WHERE state = ? AND last_error IS NOT NULL "
        "ORDER BY finished_at DESC LIMIT 1",
        {"failed"});
    // With equal finish times the id decides, descending. On the seeded rows that gives s0495,
    // s0492, s0486, s0480, s0477, s0471, s0465 and s0462, of which only the even ones have a
    // score.
    run("SELECT j.session_id AS session_id, j.state AS state, j.finished_at AS finished_at, j.last_error AS "
        "last_error, h.score AS score, h.level AS level FROM scoring_jobs j LEFT JOIN helm_judgments h ON "
        "h.session_id = j.session_id WHERE j.finished_at IS NOT NULL AND j.state IN (?, ?) ORDER BY j.finished_at "
        "DESC, j.session_id DESC LIMIT ?",
        {"scored", "failed"}, 8);
  }

  // The requeue's statements with scope=all: the sessions, then per session
  // (`ids`, the seeded ones newest first) its events and the enqueue, one
  // autocommit each.
  void requeue(const std::vector<std::string>& ids) {
    // The limit of 500 equals `kSessions`, so every seeded session is read.
    run("SELECT raw_json FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT ?", {}, 500);
    const std::string now = time::now_rfc3339_millis();
    for (const auto& id : ids) {
      run("SELECT raw_json FROM agent_session_events WHERE session_id = ? ORDER BY observed_at ASC, id ASC", {id});
      // Each id already has a job, so the conflict branch runs. The CASE sees the state from
      // before the update: a failed row with 2 attempts keeps 2, while a scored or skipped one
      // goes back to 0.
      run("INSERT INTO scoring_jobs (session_id, state, enqueued_at) VALUES (?, ?, ?) ON CONFLICT(session_id) DO "
          "UPDATE SET state = ?, enqueued_at = ?, waiting_for_substance = 0, skip_reason = NULL, attempts = CASE WHEN "
          "scoring_jobs.state = 'failed' THEN scoring_jobs.attempts ELSE 0 END",
          {id, "queued", now, "queued", now});
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Samples {
  // Milliseconds in the order measured. With just 8 requeue samples, p99 rests on the slowest one
  // or two.
  std::vector<double> ms;
  double p50() { return percentile(ms, 0.50); }
  double p99() { return percentile(ms, 0.99); }
};

void BM_QueueAndRequeue(benchmark::State& state) {
  for (auto _ : state) {
    // Declared first so that it is destroyed last, after the connections and the server that use
    // the file inside it.
    testing::TempDir dir;
    auto pool = store::open_ledger(dir.path() / "ledger.sqlite");
    must(pool.has_value(), "open ledger");
    seed(*pool);
    auto zone = local_day::zone();
    must(zone.has_value(), "zone");

    auto app = http::testfix::stand_in_state("tok", *pool).with_control_token("ctl");
    app.scoring.enabled = true;
    app.scoring.daily_call_cap = 1000;
    auto shared = std::make_shared<const http::AppState>(std::move(app));
    // Port 0 lets the system pick a free port, which is read back from the server below.
    auto bound = http::Server::bind("127.0.0.1:0", http::router(shared));
    must(bound.has_value(), "bind");
    http::Server server = std::move(*bound);
    ShutdownSender stop;
    // `serve` occupies this thread until shutdown. The lambda holds `server` and `stop` by
    // reference, so both must outlive the join.
    std::thread serving([&] { server.serve(stop.subscribe()); });
    const auto port = server.port();
    const std::string get_queue =
        "GET /scoring/queue HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n";
    // The requeue presents the control token, unlike the queue request, which uses the ordinary
    // one.
    const std::string post_requeue =
        "POST /scoring/requeue?scope=all HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer ctl\r\nContent-Length: "
        "0\r\nConnection: close\r\n\r\n";

    Raw raw(dir.path() / "ledger.sqlite");
    std::vector<std::string> newest_first;
    for (int s = kSessions - 1; s >= 0; --s) newest_first.push_back(fmt::format("s{:04}", s));
    Samples queue_http;
    Samples queue_raw;
    Samples requeue_http;
    Samples requeue_raw;
    // Interleaved, so both sides see the same machine load.
    for (int i = 0; i < kQueueRounds; ++i) {
      auto t = Clock::now();
      const auto r = testing::raw_http(port, get_queue);
      // The sample is stored before the status check, so the check is not timed and a failed
      // request ends the run.
      queue_http.ms.push_back(ms_since(t));
      must(r.status == 200, "queue status");
      t = Clock::now();
      raw.queue(*zone);
      queue_raw.ms.push_back(ms_since(t));
    }
    for (int i = 0; i < kRequeueRounds; ++i) {
      auto t = Clock::now();
      const auto r = testing::raw_http(port, post_requeue, false);
      requeue_http.ms.push_back(ms_since(t));
      must(r.status == 200, "requeue status");
      t = Clock::now();
      raw.requeue(newest_first);
      requeue_raw.ms.push_back(ms_since(t));
    }
    // The signal must precede the join, which would otherwise wait on a server still accepting
    // requests.
    stop.send_shutdown();
    serving.join();

    state.counters["queue_p50_ms"] = queue_http.p50();
    state.counters["queue_p99_ms"] = queue_http.p99();
    state.counters["queue_raw_p50_ms"] = queue_raw.p50();
    state.counters["queue_raw_p99_ms"] = queue_raw.p99();
    // A ratio of medians: 6 ms over HTTP against 4 ms raw gives 1.5.
    state.counters["queue_ratio_p50"] = queue_http.p50() / queue_raw.p50();
    state.counters["requeue_p50_ms"] = requeue_http.p50();
    state.counters["requeue_p99_ms"] = requeue_http.p99();
    state.counters["requeue_raw_p50_ms"] = requeue_raw.p50();
    state.counters["requeue_raw_p99_ms"] = requeue_raw.p99();
    state.counters["requeue_ratio_p50"] = requeue_http.p50() / requeue_raw.p50();
  }
}
// One iteration is enough because the rounds inside supply the samples, and another would seed a
// new ledger and overwrite the counters. The benchmark's own time includes seeding, so the
// counters are the figures to read.
BENCHMARK(BM_QueueAndRequeue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
