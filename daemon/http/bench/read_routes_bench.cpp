// The history-reading GET routes on a year ledger (year_ledger.hpp, seed 73,
// the attack session included), each route's own work against its floor in
// the same run. Ours: the request through the daemon's router in this
// process (admission, the route's permit, its handler), no socket. The
// floor: the reads of the rows the answer needs, run through sqlite3 on a
// connection of its own to the same file, each row's columns read and its
// raw_json decoded into its record where the answer takes it from there,
// nothing derived. Before each request a third connection commits a write,
// so that no answer kept between writes is served: both sides read the
// ledger, each on a connection whose page cache that write made stale, the
// floor's as large as the daemon's shared connections' (a floor that wrote
// itself would keep its cache warm, and read at SQLite's larger default). Interleaved, so both see the same machine load.
// A case named *_active or *_changed also rewrites one session's newest
// event before each request (the newest session's, or the attack
// session's), so that what a route keeps per session is read again for that
// session, as when it is the one being worked in; a case named *_appended
// appends one event to that session instead, as a session being worked in
// grows.
//
// Counters per route: ours and floor p50/p99 in ms, the ratio of the p50s,
// the answer's bytes. A route whose floor is not written here says so on
// stderr and reports ours alone.
//
//   DADID_BENCH_SCALE=F    working days × F (default 1: 250 days, ~305,000 events)
//   DADID_BENCH_LEDGER=P   use a copy of this ledger instead of writing one
//   DADID_BENCH_ROUNDS=N   requests per side per route (default 9)
//   DADID_BENCH_TRACE=1    print each route's statements once (rows, ms) to stderr

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/tests/components_fixture.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/state.hpp"
#include "daemon/digest/digest.hpp"
#include "daemon/reveal/history.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/store/bench/year_ledger.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/reveal_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace {

namespace daemon = ::dadid::daemon;
namespace protocol = ::dadid::protocol;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// ---- the statement trace (DADID_BENCH_TRACE=1) -----------------------------

struct TracedStatement {
  std::int64_t runs = 0;
  std::int64_t rows = 0;
  double ms = 0;
};

struct Trace {
  std::mutex mu;
  bool on = false;
  std::map<std::string, TracedStatement> statements;
};

Trace& trace() {
  static Trace t;
  return t;
}

int trace_callback(unsigned type, void*, void* p, void* x) {
  auto& t = trace();
  std::lock_guard lock(t.mu);
  if (!t.on) return 0;
  auto* st = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(st);
  auto& entry = t.statements[sql ? sql : "?"];
  if (type == SQLITE_TRACE_ROW) ++entry.rows;
  if (type == SQLITE_TRACE_PROFILE) {
    ++entry.runs;
    entry.ms += static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e6;
  }
  return 0;
}

int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_ROW | SQLITE_TRACE_PROFILE, trace_callback, nullptr);
  return SQLITE_OK;
}

// ---- the ledger ------------------------------------------------------------

struct YearLedger {
  dadid::testing::TempDir dir;
  std::filesystem::path path;
  std::string newest_session;
  std::string attack_session;
  std::string middle_session;
};

std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

YearLedger& year() {
  static YearLedger* ledger = [] {
    auto* y = new YearLedger;
    y->path = y->dir.path() / "ledger.sqlite";
    if (const char* from = std::getenv("DADID_BENCH_LEDGER"); from && *from) {
      std::filesystem::copy_file(from, y->path);
    } else {
      daemon::store::bench::YearLedgerOptions o;
      const char* scale = std::getenv("DADID_BENCH_SCALE");
      const double f = scale && *scale ? std::atof(scale) : 1.0;
      o.working_days = std::max(1, static_cast<int>(o.working_days * f + 0.5));
      auto written = daemon::store::bench::write_year_ledger(y->path, o);
      must(written.has_value(), "year ledger: " + (written ? std::string() : written.error().display()));
      std::fprintf(stderr, "year ledger: %lld sessions, %lld events, %lld decisions, attack %s\n",
                   static_cast<long long>(written->sessions), static_cast<long long>(written->events),
                   static_cast<long long>(written->decisions), written->attack_session.c_str());
    }
    sqlite3* db = nullptr;
    must(sqlite3_open_v2(y->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
    y->newest_session = first_text(db, "SELECT id FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT 1");
    y->attack_session = first_text(db,
                                   "SELECT session_id FROM agent_session_events GROUP BY session_id "
                                   "ORDER BY count(*) DESC LIMIT 1");
    y->middle_session = first_text(db,
                                   "SELECT id FROM agent_sessions ORDER BY started_at, id "
                                   "LIMIT 1 OFFSET (SELECT count(*) / 2 FROM agent_sessions)");
    sqlite3_close(db);
    if (std::getenv("DADID_BENCH_TRACE")) sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    // The ledger is never destroyed (connections may outlive statics), so
    // its folder, a copy of a year or more, is removed at exit instead.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(year().dir.path(), ec);
    });
    return y;
  }();
  return *ledger;
}

// ---- the floor's connection ------------------------------------------------

class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) : pool(open_pool(path)) {
    for (sqlite3** db : {&db_, &writer_}) {
      must(sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open raw");
      sqlite3_busy_timeout(*db, 5000);
      must(sqlite3_exec(*db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK, "wal");
    }
    const auto cache = "PRAGMA cache_size = -" + std::to_string(daemon::store::kSharedPageCacheKiB);
    must(sqlite3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "cache size");
  }
  ~Raw() {
    sqlite3_close(db_);
    sqlite3_close(writer_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // A commit of its own: every kept answer is read again after it.
  void touch() {
    must(sqlite3_exec(writer_, "CREATE TABLE IF NOT EXISTS bench_touch (n INTEGER); INSERT INTO bench_touch VALUES (1)",
                      nullptr, nullptr, nullptr) == SQLITE_OK,
         "touch");
  }

  // The same, and the session's newest event rewritten as it was (which
  // the ledger counts as a change to the session's events).
  void touch(const std::string& session) {
    touch();
    each_on(writer_, "UPDATE agent_session_events SET kind = kind WHERE id = (SELECT id FROM agent_session_events WHERE "
         "session_id = ? ORDER BY observed_at DESC, id DESC LIMIT 1)",
         {session});
  }

  // The same, and one event appended to the session after its newest (an
  // assistant message, as a session being worked in grows): the ledger
  // counts it as an append, not a rewrite.
  void append(const std::string& session) {
    touch();
    // Numbered across the process: every case appends to the same ledger.
    static int appended = 0;
    const std::string id = session + "-appended-" + std::to_string(++appended);
    each_on(writer_, "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) SELECT ?1, "
         "session_id, 'assistant_message', strftime('%Y-%m-%dT%H:%M:%fZ', observed_at, '+' || ?2 || ' seconds'), "
         "json_set(raw_json, '$.id', ?1, '$.kind', 'assistant_message', '$.observedAt', strftime('%Y-%m-%dT%H:%M:%fZ', "
         "observed_at, '+' || ?2 || ' seconds')), NULL FROM agent_session_events WHERE session_id = ?3 ORDER BY "
         "observed_at DESC, id DESC LIMIT 1",
         {id, std::int64_t{1}, session});
  }

  static std::string_view text(sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string_view();
  }

  // Every column of every row read (text as bytes, numbers as numbers), then
  // `row` for what the route decodes; the rows stepped.
  using Bind = std::variant<std::string, std::int64_t>;
  std::size_t each(const std::string& sql, const std::vector<Bind>& binds,
                   const std::function<void(sqlite3_stmt*)>& row = {}) {
    return each_on(db_, sql, binds, row);
  }

  // The same on `db`: the floor's reads, or the writes before them.
  std::size_t each_on(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds,
                      const std::function<void(sqlite3_stmt*)>& row = {}) {
    sqlite3_stmt* st = nullptr;
    must(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK,
         "prepare: " + sql + ": " + sqlite3_errmsg(db));
    int i = 1;
    for (const auto& b : binds) {
      if (const auto* s = std::get_if<std::string>(&b)) {
        sqlite3_bind_text(st, i++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(st, i++, std::get<std::int64_t>(b));
      }
    }
    std::size_t rows = 0;
    std::size_t bytes = 0;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++rows;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) bytes += text(st, c).size();
        else bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
      }
      if (row) row(st);
    }
    must(rc == SQLITE_DONE, "step: " + sql);
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

  // Rows whose column 0 is the raw_json of a record `read` decodes.
  template <class Read>
  std::size_t decoded(const std::string& sql, const std::vector<Bind>& binds, Read read) {
    return each(sql, binds, [&](sqlite3_stmt* st) {
      auto record = read(text(st, 0));
      must(record.has_value(), "decode: " + sql);
      benchmark::DoNotOptimize(&*record);
    });
  }

  // The ledger as the stores read it, on connections of the floor's own,
  // for floors taken through the same store calls as the route.
  daemon::store::LedgerPool pool;

 private:
  static daemon::store::LedgerPool open_pool(const std::filesystem::path& path) {
    auto opened = daemon::store::open_ledger(path);
    must(opened.has_value(), "open floor pool");
    return std::move(*opened);
  }

  sqlite3* db_ = nullptr;
  // The writes before each request, on a connection of their own.
  sqlite3* writer_ = nullptr;
};

// ---- ours ------------------------------------------------------------------

struct Daemon {
  explicit Daemon(const std::filesystem::path& path) {
    auto opened = daemon::store::open_ledger(path);
    must(opened.has_value(), "open ledger");
    pool.emplace(std::move(*opened));
    state = std::make_shared<const daemon::http::AppState>(
        daemon::http::testfix::stand_in_state("tok", *pool).with_control_token("ctl"));
    router = daemon::http::router(state);
  }

  // The answer to one request, run as the server runs it, on this thread.
  dadid::net::server::Response ask(const std::string& method, const std::string& target, const char* token = "tok") {
    dadid::net::server::Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.query = target.substr(q + 1);
      req.has_query = true;
    }
    req.headers.push_back({"Host", "a"});
    req.headers.push_back({"Authorization", std::string("Bearer ") + token});
    auto admission = router->admit(req);
    if (admission.answer) return std::move(*admission.answer);
    must(static_cast<bool>(admission.run), "no run for " + target);
    return admission.run(req);
  }

  std::optional<daemon::store::LedgerPool> pool;
  daemon::http::SharedState state;
  std::shared_ptr<const daemon::http::Router> router;
};

// ---- the routes and their floors ------------------------------------------

using Floor = std::function<std::size_t(Raw&, const YearLedger&)>;

std::size_t all_decisions_warm(Raw& raw);

struct RouteCase {
  std::string name;
  std::function<std::string(const YearLedger&)> target;
  Floor floor;  // empty: not written
  // A session whose newest event the floor's write also rewrites before
  // each request: what a route keeps per session is then read again for
  // it, as when that session is the one being worked in.
  std::function<std::string(const YearLedger&)> changed_session = {};
  // With a changed session: an event appended to it rather than its newest
  // rewritten.
  bool append = false;
};

std::vector<RouteCase> route_cases();

// The process's first requests are slower whatever the route (its first large
// allocations, the first statements prepared): a few untimed ones first, so
// that the first case measured is not charged for them.
void warm_up(const YearLedger& y) {
  static const bool done = [&] {
    Daemon d(y.path);
    Raw raw(y.path);
    for (int i = 0; i < 3; ++i) {
      raw.touch();
      must(d.ask("GET", "/decisions/timeline").status == 200, "warm-up");
      must(d.ask("GET", "/decisions").status == 200, "warm-up");
      benchmark::DoNotOptimize(all_decisions_warm(raw));
    }
    return true;
  }();
  benchmark::DoNotOptimize(done);
}

void run_case(benchmark::State& state, const RouteCase& rc) {
  auto& y = year();
  warm_up(y);
  const int rounds = env_int("DADID_BENCH_ROUNDS", 9);
  for (auto _ : state) {
    Daemon d(y.path);
    Raw raw(y.path);
    // The analysis answers only once the developer has agreed to it.
    if (rc.name.starts_with("reveal_analysis")) must(d.ask("POST", "/reveal/consent").status == 200, "reveal consent");
    const std::string target = rc.target(y);
    const std::string changed = rc.changed_session ? rc.changed_session(y) : std::string();
    const auto touch = [&] {
      if (changed.empty()) raw.touch();
      else if (rc.append) raw.append(changed);
      else raw.touch(changed);
    };
    // Once outside the timing: the answer checked, the statements traced.
    {
      touch();
      {
        std::lock_guard lock(trace().mu);
        trace().statements.clear();
        trace().on = true;
      }
      const auto r = d.ask("GET", target);
      {
        std::lock_guard lock(trace().mu);
        trace().on = false;
      }
      must(r.status == 200, rc.name + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
      if (std::getenv("DADID_BENCH_TRACE")) {
        std::fprintf(stderr, "== %s (%zu bytes)\n", target.c_str(), r.body.size());
        for (const auto& [sql, s] : trace().statements) {
          std::fprintf(stderr, "  %6lld runs %8lld rows %9.2f ms  %s\n", static_cast<long long>(s.runs),
                       static_cast<long long>(s.rows), s.ms, sql.substr(0, 400).c_str());
        }
      }
      if (rc.floor) rc.floor(raw, y);
    }
    std::vector<double> ours;
    std::vector<double> floor;
    std::size_t body = 0;
    for (int i = 0; i < rounds; ++i) {
      touch();
      auto t = Clock::now();
      const auto r = d.ask("GET", target);
      ours.push_back(ms_since(t));
      must(r.status == 200, rc.name + " status");
      body = r.body.size();
      if (rc.floor) {
        t = Clock::now();
        benchmark::DoNotOptimize(rc.floor(raw, y));
        floor.push_back(ms_since(t));
      }
    }
    state.counters["ours_p50_ms"] = percentile(ours, 0.50);
    state.counters["ours_p99_ms"] = percentile(ours, 0.99);
    state.counters["body_bytes"] = static_cast<double>(body);
    if (rc.floor) {
      state.counters["floor_p50_ms"] = percentile(floor, 0.50);
      state.counters["floor_p99_ms"] = percentile(floor, 0.99);
      state.counters["ratio_p50"] = percentile(ours, 0.50) / percentile(floor, 0.50);
    } else {
      std::fprintf(stderr, "%s: no floor written\n", rc.name.c_str());
    }
  }
}

std::string fixed(const char* t) { return t; }

// Every decision, newest first, decoded: the list, the timeline and the
// deliberation score answer all of them.
std::size_t all_decisions(Raw& raw, const YearLedger&) {
  return raw.decoded("SELECT raw_json FROM decisions ORDER BY created_at DESC, id ASC", {}, protocol::read_decision);
}

std::size_t all_decisions_warm(Raw& raw) { return all_decisions(raw, year()); }

std::size_t standup_floor(Raw& raw, const YearLedger&) {
  return raw.decoded("SELECT raw_json FROM decisions WHERE status = 'merged' ORDER BY created_at DESC, id ASC", {},
                     protocol::read_decision) +
         raw.decoded("SELECT raw_json FROM decisions WHERE status = 'proposed' ORDER BY created_at DESC, id ASC", {},
                     protocol::read_decision);
}

std::size_t standing_floor(Raw& raw, const YearLedger&) {
  return raw.each(
      "SELECT session_id, score, level, judged_at FROM helm_judgments WHERE insufficient_evidence = 0 AND level IS "
      "NOT NULL ORDER BY judged_at DESC LIMIT 200",
      {});
}

// Per session: its agent, start and links, its newest event and its newest
// prompt, each from the end of its range of the order index.
std::size_t capture_health_floor(Raw& raw, const YearLedger&) {
  std::vector<std::string> ids;
  raw.each("SELECT id, agent, started_at, repo, branch FROM agent_sessions", {},
           [&](sqlite3_stmt* st) { ids.emplace_back(Raw::text(st, 0)); });
  std::size_t n = ids.size();
  for (const auto& id : ids) {
    n += raw.each("SELECT observed_at FROM agent_session_events WHERE session_id = ? ORDER BY observed_at DESC LIMIT 1",
                  {id});
    n += raw.each("SELECT observed_at, id FROM agent_session_events WHERE session_id = ? AND kind = 'task_prompt' "
                  "ORDER BY observed_at DESC, id DESC LIMIT 1",
                  {id});
  }
  return n;
}

// Every prompt's instant and class: the trend counts each prompt in the
// month its instant's text names as SQLite reads it (an offset, or a text
// that is not RFC 3339, can put it in any month), so which months are the
// newest six is known only once every prompt is read. Reading only the
// prompts since the sixth newest month by text order would read less than
// the answer needs.
std::size_t authorship_trend_floor(Raw& raw, const YearLedger&) {
  return raw.each("SELECT observed_at, authorship FROM agent_session_events WHERE kind = 'task_prompt'", {});
}

// Every prompt counts: its class, instant and session's agent.
std::size_t authorship_hosts_floor(Raw& raw, const YearLedger&) {
  return raw.each(
      "SELECT s.agent, e.authorship, e.observed_at FROM agent_session_events e JOIN agent_sessions s ON s.id = "
      "e.session_id WHERE e.kind = 'task_prompt'",
      {});
}

std::size_t guidance_recent_floor(Raw& raw, const YearLedger&) {
  return raw.decoded("SELECT raw_json FROM guidance ORDER BY created_at DESC, rowid DESC LIMIT 10", {},
                     protocol::read_guidance);
}

// The drafts waiting for review, as the list reads them: the others are
// never read.
std::size_t drafts_floor(Raw& raw, const YearLedger&) {
  return raw.decoded(
      "SELECT raw_json FROM session_memory_drafts WHERE status = 'unreviewed' ORDER BY created_at ASC, id ASC", {},
      protocol::read_session_memory_draft);
}

// The newest 100 sessions (one more read, to tell a cut list), their
// repository links and every event of them, decoded: what the next-action
// fold takes in.
std::size_t next_action_floor(Raw& raw, const YearLedger&) {
  std::vector<std::string> ids;
  raw.each("SELECT raw_json FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT 101", {},
           [&](sqlite3_stmt* st) {
             auto s = protocol::read_agent_session(Raw::text(st, 0));
             must(s.has_value(), "decode session");
             ids.push_back(s->id);
           });
  if (ids.size() > 100) ids.resize(100);
  std::string marks;
  std::vector<Raw::Bind> binds;
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    binds.emplace_back(id);
  }
  return raw.each("SELECT s.id, s.repository_id, r.display_label FROM agent_sessions s JOIN repositories r ON "
                  "r.repository_id = s.repository_id WHERE s.id IN (" + marks + ")",
                  binds) +
         raw.decoded("SELECT raw_json FROM agent_session_events WHERE session_id IN (" + marks +
                         ") ORDER BY observed_at ASC, id ASC",
                     binds, protocol::read_agent_session_event);
}

std::size_t surface_floor(Raw& raw, const YearLedger& y) {
  return next_action_floor(raw, y) + guidance_recent_floor(raw, y);
}

template <class T>
T value(daemon::Result<T> r, const char* what) {
  must(r.has_value(), what);
  return std::move(*r);
}

// Each session's events, decoded, as the store lists them.
std::size_t events_of(Raw& raw, const std::vector<protocol::AgentSession>& sessions) {
  const daemon::store::AgentSessionStore store(raw.pool);
  std::size_t n = sessions.size();
  for (const auto& s : sessions) n += value(store.list_events(s.id), "list events").size();
  return n;
}

// The sessions active in the window and every event of them (a turn needs
// its session's earlier events), and the judge's day stats.
std::size_t helm_days_floor(Raw& raw, std::uint32_t days) {
  const auto clock = [] { return daemon::time::now_rfc3339_millis(); };
  const daemon::helm::Deps deps{raw.pool, clock};
  const auto window = value(daemon::helm::days_window(deps, daemon::helm::DaysQuery{days}), "days window");
  const daemon::store::AgentSessionStore store(raw.pool);
  std::size_t n = events_of(raw, value(store.list_sessions_active_since(window.bound), "active sessions"));
  n += value(daemon::store::HelmJudgmentStore(raw.pool).daily_stats(window.n, window.zone), "day stats").size();
  return n;
}

std::size_t helm_calibration_floor(Raw& raw, const YearLedger&) {
  const daemon::store::AgentSessionStore store(raw.pool);
  return events_of(raw, value(store.list_recent_sessions(daemon::helm::kCalibrationSessions), "recent sessions")) +
         value(daemon::store::DayLabelStore(raw.pool).list(), "day labels").size();
}

std::size_t project_scores_floor(Raw& raw, const YearLedger&) {
  return value(daemon::store::HelmJudgmentStore(raw.pool).project_judgments(daemon::helm::kProjectJudgments),
               "project judgments")
      .size();
}

// The ten newest sessions and every event of them.
std::size_t steering_today_floor(Raw& raw, const YearLedger&) {
  const daemon::store::AgentSessionStore store(raw.pool);
  return events_of(raw, value(store.list_recent_sessions(10), "recent sessions"));
}

std::size_t session_events_floor(Raw& raw, const std::string& id) {
  return raw.decoded("SELECT raw_json FROM agent_session_events WHERE session_id = ? ORDER BY observed_at ASC, id ASC",
                     {id}, protocol::read_agent_session_event);
}

daemon::local_day::Zone local_zone() {
  auto zone = daemon::local_day::zone();
  must(zone.has_value(), "zone");
  return *zone;
}

// The judge's day stats and the day's negative items, as the digest reads them.
std::size_t digest_floor(Raw& raw, const std::string& day) {
  const daemon::store::HelmJudgmentStore judgments(raw.pool);
  const auto zone = local_zone();
  benchmark::DoNotOptimize(value(judgments.daily_negative_items(day, zone), "negative items"));
  return value(judgments.daily_stats(daemon::digest::kStatsDays, zone), "day stats").size();
}

// The reader's four capped reads, each row decoded.
std::size_t reveal_floor(Raw& raw, const YearLedger&) {
  const daemon::reveal::history::HistoryReader reader(raw.pool);
  return value(reader.prompts(), "prompts").size() + value(reader.actions(), "actions").size() +
         value(reader.decisions(), "decisions").size() + value(reader.turn_scores(), "turn scores").size();
}

// The queue report's eight reads through the queue store.
std::size_t scoring_queue_floor(Raw& raw, const YearLedger&) {
  const daemon::store::ScoringQueueStore queue(raw.pool);
  const auto zone = local_zone();
  const std::string now = daemon::time::now_rfc3339_millis();
  benchmark::DoNotOptimize(value(queue.counts(), "counts"));
  benchmark::DoNotOptimize(value(queue.calls_today(now.substr(0, 10)), "calls today"));
  std::size_t n = value(queue.active_job_states(), "active").size();
  benchmark::DoNotOptimize(value(queue.processing_session(), "processing"));
  benchmark::DoNotOptimize(value(queue.scored_on(now.substr(0, 10), zone), "scored on"));
  n += value(queue.skip_reason_counts(), "skips").size();
  benchmark::DoNotOptimize(value(queue.last_failure(), "last failure"));
  return n + value(queue.recent_outcomes(8), "recent").size();
}

std::size_t turn_scores_floor(Raw& raw, const YearLedger& y) {
  return raw.each("SELECT seq, score, reason FROM turn_scores WHERE session_id = ? ORDER BY seq ASC",
                  {y.middle_session}) +
         raw.each("SELECT MAX(scored_at) FROM turn_scores WHERE session_id = ?", {y.middle_session});
}

std::string newest_session(const YearLedger& y) { return y.newest_session; }
std::string attack_session(const YearLedger& y) { return y.attack_session; }

std::vector<RouteCase> route_cases() {
  const auto at = [](const char* t) { return [t](const YearLedger&) { return fixed(t); }; };
  return {
      {"decisions", at("/decisions"), all_decisions},
      {"decisions_timeline", at("/decisions/timeline"), all_decisions},
      {"deliberation_score", at("/deliberation-score"), all_decisions},
      {"capture_health", at("/capture/health"), capture_health_floor},
      {"authorship_trend", at("/authorship/trend"), authorship_trend_floor},
      {"authorship_hosts", at("/authorship/hosts"), authorship_hosts_floor},
      {"surface_envelopes", at("/surface/envelopes"), surface_floor},
      {"next_action", at("/dogfood/next-action"), next_action_floor},
      {"surface_envelopes_active", at("/surface/envelopes"), surface_floor, newest_session},
      {"next_action_active", at("/dogfood/next-action"), next_action_floor, newest_session},
      {"helm_days", at("/helm/days"), [](Raw& r, const YearLedger&) { return helm_days_floor(r, 365); }},
      {"helm_days_30", at("/helm/days?days=30"), [](Raw& r, const YearLedger&) { return helm_days_floor(r, 30); }},
      {"helm_calibration", at("/helm/calibration"), helm_calibration_floor},
      // The newest session being worked in: the day views read it again,
      // and the rest as they were.
      {"helm_days_appended", at("/helm/days"), [](Raw& r, const YearLedger&) { return helm_days_floor(r, 365); },
       newest_session, true},
      {"helm_days_30_appended", at("/helm/days?days=30"),
       [](Raw& r, const YearLedger&) { return helm_days_floor(r, 30); }, newest_session, true},
      {"helm_calibration_appended", at("/helm/calibration"), helm_calibration_floor, newest_session, true},
      {"helm_project_scores", at("/helm/project-scores"), project_scores_floor},
      {"digest_daily", at("/digest/daily?date=2026-12-15"), [](Raw& r, const YearLedger&) { return digest_floor(r, "2026-12-15"); }},
      {"steering_today", at("/steering/today"), steering_today_floor},
      {"steering_session_newest", [](const YearLedger& y) { return "/sessions/" + y.newest_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.newest_session); }},
      {"steering_session_attack", [](const YearLedger& y) { return "/sessions/" + y.attack_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.attack_session); }},
      {"steering_session_newest_changed",
       [](const YearLedger& y) { return "/sessions/" + y.newest_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.newest_session); }, newest_session},
      {"steering_session_attack_changed",
       [](const YearLedger& y) { return "/sessions/" + y.attack_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.attack_session); }, attack_session},
      // A session being worked in: one event appended before each request.
      {"steering_session_newest_appended",
       [](const YearLedger& y) { return "/sessions/" + y.newest_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.newest_session); }, newest_session, true},
      {"steering_session_attack_appended",
       [](const YearLedger& y) { return "/sessions/" + y.attack_session + "/steering"; },
       [](Raw& r, const YearLedger& y) { return session_events_floor(r, y.attack_session); }, attack_session, true},
      {"next_action_appended", at("/dogfood/next-action"), next_action_floor, newest_session, true},
      {"surface_envelopes_appended", at("/surface/envelopes"), surface_floor, newest_session, true},
      {"scoring_queue", at("/scoring/queue"), scoring_queue_floor},
      {"standing", at("/standing"), standing_floor},
      {"standup", at("/standup"), standup_floor},
      {"reveal_analysis", at("/reveal/analysis"), reveal_floor},
      {"patterns_repeated", at("/patterns/repeated"), nullptr},
      {"guidance_recent", at("/guidance/recent"), guidance_recent_floor},
      {"drafts", at("/drafts"), drafts_floor},
      {"turn_scores_middle", [](const YearLedger& y) { return "/sessions/" + y.middle_session + "/turn-scores"; },
       turn_scores_floor},
      // Answers over a window of recent rows, measured for their cost on a
      // longer history (DADID_BENCH_SCALE); no floor written.
      {"recent_prompts", at("/capture/recent-prompts"), nullptr},
      {"stats_daily", at("/stats/daily"), nullptr},
      {"sessions_list", at("/sessions"), nullptr},
  };
}

// The routes that read history, each also after one event appended to the
// newest session (a session being worked in): what each costs when the
// ledger was written in the way it is written most.
std::vector<RouteCase> appended_cases(const std::vector<RouteCase>& cases) {
  static const char* const kNames[] = {"steering_today", "authorship_trend", "authorship_hosts", "digest_daily",
                                       "standing", "scoring_queue", "capture_health", "standup", "reveal_analysis",
                                       "patterns_repeated", "stats_daily", "helm_project_scores",
                                       "deliberation_score"};
  std::vector<RouteCase> out;
  for (const char* name : kNames) {
    for (const auto& rc : cases) {
      if (rc.name != name) continue;
      auto appended = rc;
      appended.name += "_appended";
      appended.changed_session = newest_session;
      appended.append = true;
      out.push_back(std::move(appended));
    }
  }
  return out;
}

const bool kRegistered = [] {
  auto cases = route_cases();
  for (auto& rc : appended_cases(cases)) cases.push_back(std::move(rc));
  for (auto& rc : cases) {
    benchmark::RegisterBenchmark(("BM_Route/" + rc.name).c_str(),
                                 [rc](benchmark::State& s) { run_case(s, rc); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
