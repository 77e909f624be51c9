// Session-event intake under load: the built `serve` (temp HOME, scoring on,
// one /stream reader) over a ledger seeded with 20 sessions of 200 events,
// driven by 64 keep-alive connections in a closed loop, one session each.
// 85 % tool/command/assistant/file events, 15 % prompts (some opening with a
// handoff phrase). Then, in the same run, the group-commit floor of this
// machine (group_commit_floor.hpp, 64 clients), which the intake's rate and
// its non-prompt p99 are read against, and 64 threads inserting the same
// rows with the intake's INSERT into a fresh ledger with the same pragmas:
// one autocommit per row, then batches of 64 rows per transaction. The
// daemon's voluntary context switches per event are counted over its
// threads while the clients run, and printed per thread name to stderr.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_testing/background_process.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/bench/group_commit_floor.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
// At most 64 * 2000 = 128,000 events in one run; the time limit can end it sooner.
constexpr int kPerConnection = 2000;
// Checked before an event is sent, so a request already in flight at the limit is still answered
// and counted.
constexpr auto kTimeLimit = 60s;
constexpr auto kRawTimeLimit = 10s;
constexpr int kSeedSessions = 20;
constexpr int kSeedEvents = 200;
constexpr auto kFloorDuration = 10s;

// The name and the voluntary and involuntary context switches so far of
// each thread of `pid`, by thread id.
struct ThreadSwitches {
  std::string name;
  double voluntary = 0;
  double involuntary = 0;
  // User plus system CPU time so far, in seconds.
  double cpu_s = 0;
};
// The values are running totals since each thread began, so a caller takes two samples and
// subtracts them. The error_code makes a task directory that cannot be opened give an empty map
// instead of an exception.
std::map<std::string, ThreadSwitches> thread_switches(int pid) {
  std::map<std::string, ThreadSwitches> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadSwitches t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      // The match has to be at the start of the line: "nonvoluntary_ctxt_switches:" contains the
      // shorter key as well. 24 and 27 are the lengths of the two keys, and stod skips the blank
      // space after them.
      if (line.starts_with("voluntary_ctxt_switches:")) t.voluntary = std::stod(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) t.involuntary = std::stod(line.substr(27));
    }
    // utime and stime are the 14th and 15th fields; the name (2nd) may hold
    // spaces, so the count starts after its closing parenthesis.
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis is the one that closes the name, since the name itself may contain one.
    if (const auto close = text.rfind(')'); close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first field read is the 3rd of the
      // line, which is why the loop counts from 3.
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
      }
      // Clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
      t.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Keyed by thread id because several threads can share one name; grouping by name happens only
    // when printing.
    out[task.path().filename().string()] = std::move(t);
  }
  return out;
}

// Adds up one sample, as (voluntary, involuntary). The benchmark takes the difference of two such
// sums.
std::pair<double, double> totals(const std::map<std::string, ThreadSwitches>& threads) {
  double voluntary = 0;
  double involuntary = 0;
  for (const auto& [tid, t] : threads) {
    voluntary += t.voluntary;
    involuntary += t.involuntary;
  }
  return {voluntary, involuntary};
}

// Prints, per thread name, how many threads switched, their switches per
// event between the two samples (a thread started in between counts from 0),
// their CPU time as a share of the wall time `secs` (summed over the threads
// of that name) and the busiest single thread's share: one near 100 % caps
// the rate.
void print_switches_by_thread(const std::map<std::string, ThreadSwitches>& before,
                              const std::map<std::string, ThreadSwitches>& after, double events, double secs) {
  struct Row {
    int threads = 0;
    double voluntary = 0;
    double involuntary = 0;
    double cpu_s = 0;
    double busiest_s = 0;
  };
  std::map<std::string, Row> rows;
  // The walk is over the later sample, so a thread found only in `before` has no row.
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    const double v = t.voluntary - (b == before.end() ? 0 : b->second.voluntary);
    const double i = t.involuntary - (b == before.end() ? 0 : b->second.involuntary);
    const double cpu = t.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
    // Threads that did not switch between the samples are left out of the thread count and the
    // sums, which keeps idle ones from filling the table.
    if (v == 0 && i == 0) continue;
    auto& r = rows[t.name];
    ++r.threads;
    r.voluntary += v;
    r.involuntary += i;
    r.cpu_s += cpu;
    // Example: four threads of one name using 5 s each over 10 s of wall time print 200 % in "cpu
    // %" and 50 % in "max1 %".
    r.busiest_s = std::max(r.busiest_s, cpu);
  }
  std::fprintf(stderr, "%-16s %7s %10s %10s %8s %8s\n", "thread", "threads", "vol/event", "invol/ev", "cpu %",
               "max1 %");
  double all_cpu = 0;
  for (const auto& [name, r] : rows) {
    all_cpu += r.cpu_s;
    std::fprintf(stderr, "%-16s %7d %10.3f %10.3f %8.1f %8.1f\n", name.c_str(), r.threads, r.voluntary / events,
                 r.involuntary / events, 100 * r.cpu_s / secs, 100 * r.busiest_s / secs);
  }
  // CPU seconds to microseconds per event: 6 s over 100,000 events print as 60.0 us.
  std::fprintf(stderr, "%-16s %7s %10s %10s %8.1f %8s  (%.1f us CPU per event)\n", "all", "", "", "",
               100 * all_cpu / secs, "", 1e6 * all_cpu / events);
}

// The one-minute load average, as the figures were taken beside it.
double load_average() {
  // If the file cannot be read, the result stays 0.
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Goes into the summary of the non-prompt events only; prompts are sent without it and are
// shorter.
const std::string kPadding(420, 'x');

// The i-th event of a bench session: ~600 bytes of JSON.
std::string event_body(const std::string& session, int i, bool prompt, bool handoff) {
  const std::string id = session + "_e" + std::to_string(i);
  // Starting at 10 and 100 keeps the fields at two and three digits without zero padding: i = 125
  // gives 10:10:12.225. The times rise with i up to 2999; at 3000 the seconds wrap to 10 while the
  // minute is still 10, so a kPerConnection above 3000 would send events out of time order.
  const std::string at = "2026-06-01T10:" + std::to_string(10 + i / 3600 % 50) + ":" +
                         std::to_string(10 + i / 60 % 50) + "." + std::to_string(100 + i % 900) + "Z";
  if (prompt) {
    const std::string text = handoff ? "ok proceed with the plan " + std::to_string(i)
                                     : "please refactor the module and keep the tests green " + std::to_string(i);
    return R"({"id":")" + id + R"(","sessionId":")" + session + R"(","kind":"task_prompt","observedAt":")" + at +
           R"(","summary":")" + text + R"(","authorSignals":{"interactive":true}})";
  }
  static const char* kinds[] = {"tool_call", "command_result", "assistant_message", "file_touch"};
  return R"({"id":")" + id + R"(","sessionId":")" + session + R"(","kind":")" + kinds[i % 4] + R"(","observedAt":")" +
         at + R"(","summary":"step )" + std::to_string(i) + " " + kPadding +
         R"(","filesTouched":["src/module/a.cpp","src/module/b.cpp"]})";
}

// HTTP/1.1 without a Connection header keeps the connection open, and Content-Length marks where
// the body ends, so one connection can carry request after request. The token has to equal
// capture_token in the config that BM_IntakeLoad writes.
std::string request(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer capture-tok\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string session_body(const std::string& id, const std::string& started) {
  return R"({"id":")" + id + R"(","agent":"claude_code","startedAt":")" + started +
         R"(","redactionPolicyVersion":"v1"})";
}

// Fills the ledger directly, without the daemon, and so runs before the daemon is started. All 20
// sessions and 4000 events go into one transaction, which costs one commit instead of thousands.
void seed(const std::filesystem::path& ledger) {
  auto pool = store::open_ledger(ledger);
  if (!pool) throw std::runtime_error(pool.error().display());
  auto conn = pool->acquire();
  if (!conn) throw std::runtime_error(conn.error().display());
  // The seeded sessions start last, so the codify step reads them all.
  (void)(*conn)->exec_script("BEGIN", "seed");
  for (int s = 0; s < kSeedSessions; ++s) {
    protocol::AgentSession session;
    session.id = "seed" + std::to_string(s);
    // Seconds 10 to 29, one per session, and months after the 2026-06-01 start that the clients
    // give their sessions.
    session.started_at = "2026-12-31T00:00:" + std::to_string(10 + s) + ".000Z";
    session.redaction_policy_version = "v1";
    auto st = (*conn)->prepare(
        "INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES (?, "
        "'claude_code', ?, 'v1', ?)",
        "seed session");
    (void)st->bind_all(session.id, session.started_at, protocol::write_agent_session(session));
    (void)st->run();
    for (int i = 0; i < kSeedEvents; ++i) {
      // i = 0, 7, ... 196: 29 prompts in each session of 200 events.
      const bool prompt = i % 7 == 0;
      // Parsed and then written again with the protocol's own writer, so raw_json holds that
      // writer's form and not the hand-joined text.
      auto ev = protocol::read_agent_session_event(event_body(session.id, i, prompt, false));
      if (prompt) {
        // These rows do not pass through the intake, so the verdict is filled in here. The
        // authorship column below must say the same, "human".
        ev->authorship = protocol::AuthorshipVerdict{protocol::Authorship::kHuman, false, 1, false,
                                                     protocol::AuthorshipBasis::kInteractiveTty,
                                                     protocol::PromptHost::kClaudeCode};
      }
      auto ins = (*conn)->prepare(
          "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES (?, ?, "
          "?, ?, ?, ?)",
          "seed event");
      std::optional<std::string> a;
      if (ev->authorship) a = "human";
      (void)ins->bind_all(ev->id, ev->session_id, std::string(dadid::json::to_wire(ev->kind)), ev->observed_at,
                          protocol::write_agent_session_event(*ev), a);
      (void)ins->run();
    }
  }
  (void)(*conn)->exec_script("COMMIT", "seed");
}

// Entry c is written only by client thread c during the load and read only by thread c of raw_rate
// after the clients are joined, so no lock is needed.
struct RawRows {
  std::vector<std::vector<protocol::AgentSessionEvent>> per_thread;
};

// Rows per second inserting `rows` with the intake's INSERT, `batch` rows per
// transaction (1 = autocommit), one connection per thread, for at most
// kRawTimeLimit.
double raw_rate(const std::filesystem::path& ledger, const RawRows& rows, int batch) {
  auto pool = store::open_ledger(ledger);
  if (!pool) throw std::runtime_error(pool.error().display());
  {
    auto conn = pool->acquire();
    for (int c = 0; c < kConnections; ++c) {
      // The same ids as the clients' sessions, which the rows still carry, so each row finds its
      // session in this ledger too.
      const std::string id = "bench" + std::to_string(c);
      (void)(*conn)->exec_script("INSERT OR IGNORE INTO agent_sessions (id, agent, started_at, redaction_policy_version, "
                                 "raw_json) VALUES ('" + id + "', 'claude_code', 't', 'v1', '{}')",
                                 "raw session");
    }
  }
  std::atomic<std::int64_t> done{0};
  const auto start = Clock::now();
  // Counted from before the threads are created, so the time to open the connections is part of
  // the measured rate.
  const auto deadline = start + kRawTimeLimit;
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      auto conn = store::Connection::open(ledger);
      // A thread that gets no connection adds no rows; the rate is then that of the others.
      if (!conn) return;
      const auto& mine = rows.per_thread[static_cast<std::size_t>(t)];
      std::size_t i = 0;
      // The deadline is looked at between batches, so a batch once begun is inserted whole and
      // committed.
      while (i < mine.size() && Clock::now() < deadline) {
        // The last batch may be short: 2000 rows in batches of 64 are 31 full ones and one of 16.
        const std::size_t end = std::min(mine.size(), i + static_cast<std::size_t>(batch));
        // With a batch of 1 no transaction is opened, and SQLite then commits each insert by
        // itself.
        if (batch > 1) (void)store::begin_immediate(**conn);
        for (; i < end; ++i) {
          const auto& e = mine[i];
          // Prepared anew for each row, so the rate includes preparing the statement and writing
          // the JSON, not just the insert.
          auto st = (*conn)->prepare(
              "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES (?, "
              "?, ?, ?, ?, ?)",
              "raw append");
          std::optional<std::string> a;
          if (e.authorship) a = std::string(dadid::json::to_wire(e.authorship->authorship));
          (void)st->bind_all(e.id, e.session_id, std::string(dadid::json::to_wire(e.kind)), e.observed_at,
                             protocol::write_agent_session_event(e), a);
          if (st->run()) done.fetch_add(1);
        }
        if (batch > 1) (void)store::commit(**conn);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

// One iteration is the whole experiment: seed, start the daemon, load it, stop it, then measure
// the floor and the raw inserts. The comparison runs come after the daemon has been told to exit
// and waited for, so that they do not share the disk and CPU with it.
void BM_IntakeLoad(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const auto ledger = dir / "data" / "ledger.db";
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                               ledger.string() + "\"\n\n[scoring]\nenabled = true\n";
    seed(ledger);
    // Declared after `dir`, so it is destroyed first, before the directory that holds its config
    // and ledger.
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    auto& proc = daemon.process();
    const auto port = daemon.port();

    // One /stream reader, drained by its own thread.
    std::atomic<bool> stop_reader{false};
    std::atomic<std::int64_t> stream_frames{0};
    std::thread reader([&] {
      testing::RawHttpConnection c(port);
      c.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
      (void)c.read_head();
      // The 200 ms limit brings the loop back to the flag when no frame arrives; without it the
      // join below could wait for as long as the stream is quiet.
      while (!stop_reader.load()) {
        if (c.read_body_until("\n\n", 200ms)) stream_frames.fetch_add(1);
      }
    });

    std::mutex lat_mutex;
    std::vector<double> prompt_ms, other_ms;
    std::atomic<std::int64_t> errors{0};
    RawRows raw;
    // Sized before the clients start, since each keeps a reference to its own entry and a later
    // resize could move them.
    raw.per_thread.resize(kConnections);
    const double load_at_start = load_average();
    // The two samples enclose only the client run, leaving out the daemon's startup and shutdown.
    const auto threads_before = thread_switches(proc.pid());
    const auto start = Clock::now();
    const auto deadline = start + kTimeLimit;
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        const std::string session = "bench" + std::to_string(c);
        std::vector<double> my_prompt, my_other;
        std::vector<protocol::AgentSessionEvent>& my_rows = raw.per_thread[static_cast<std::size_t>(c)];
        testing::RawHttpConnection conn(port);
        // The session is created before its events are sent. This request is not among the
        // latencies, but its time is within `secs`.
        conn.send(request("/sessions", session_body(session, "2026-06-01T00:00:00.000Z")));
        if (conn.read_response().status != 200) errors.fetch_add(1);
        // Seeded with the client's number, so every run sends the same mix of events.
        std::mt19937 rng(static_cast<unsigned>(c));
        for (int i = 0; i < kPerConnection && Clock::now() < deadline; ++i) {
          const bool prompt = rng() % 100 < 15;
          // A second number is drawn only for a prompt. About a quarter of the prompts are
          // handoffs, or 3.75 % of all events.
          const bool handoff = prompt && rng() % 4 == 0;
          const std::string body = event_body(session, i, prompt, handoff);
          // The body is already built here, so the latency covers framing the request, sending it
          // and reading the whole answer.
          const auto t0 = Clock::now();
          conn.send(request("/sessions/" + session + "/events", body));
          const auto r = conn.read_response();
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          // A refused event counts as an error only: it has no latency, is not in the rate and is
          // not replayed by raw_rate.
          if (r.status != 200) {
            errors.fetch_add(1);
            continue;
          }
          (prompt ? my_prompt : my_other).push_back(ms);
          // Parsing for the raw runs happens after the latency is taken, but it does delay the
          // client's next request and so is part of `secs`.
          auto ev = protocol::read_agent_session_event(body);
          ev->id = "raw_" + ev->id;
          my_rows.push_back(std::move(*ev));
        }
        // Each client merges once, at its end, so the lock is never contended between timed
        // requests of the same client.
        std::lock_guard lock(lat_mutex);
        prompt_ms.insert(prompt_ms.end(), my_prompt.begin(), my_prompt.end());
        other_ms.insert(other_ms.end(), my_other.begin(), my_other.end());
      });
    }
    for (auto& th : clients) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Must come before SIGTERM: the entries under /proc vanish with the process.
    const auto threads_after = thread_switches(proc.pid());
    stop_reader = true;
    reader.join();
    proc.send_signal(SIGTERM);
    (void)proc.wait(30s);

    const double total = static_cast<double>(prompt_ms.size() + other_ms.size());
    const auto switches_before = totals(threads_before);
    const auto switches_after = totals(threads_after);
    print_switches_by_thread(threads_before, threads_after, total, secs);
    const double intake_rate = total / secs;
    // Runs in the same temp directory as the ledger, with as many clients as the load had, so that
    // the two rates can be compared.
    const auto floor_run = dadid::bench::group_commit_floor(dir.path(), kConnections, kFloorDuration);
    if (!floor_run.error.empty()) {
      state.SkipWithError(("floor: " + floor_run.error).c_str());
      break;
    }
    // A separate file for each run, so both start from an empty ledger and the same row ids can be
    // inserted again.
    const double raw_single = raw_rate(dir / "raw1.db", raw, 1);
    const double raw_batched = raw_rate(dir / "raw64.db", raw, 64);

    state.counters["load1"] = load_at_start;
    state.counters["events"] = total;
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["intake_events_per_s"] = intake_rate;
    state.counters["prompt_p50_ms"] = percentile(prompt_ms, 0.50);
    state.counters["prompt_p95_ms"] = percentile(prompt_ms, 0.95);
    state.counters["prompt_p99_ms"] = percentile(prompt_ms, 0.99);
    // back() is the largest sample only in a sorted vector. The samples were merged client by
    // client and nothing in this function sorts them, so this has to stay after the percentile
    // calls.
    state.counters["prompt_max_ms"] = prompt_ms.empty() ? 0 : prompt_ms.back();
    state.counters["other_p50_ms"] = percentile(other_ms, 0.50);
    state.counters["other_p95_ms"] = percentile(other_ms, 0.95);
    const double other_p99 = percentile(other_ms, 0.99);
    state.counters["other_p99_ms"] = other_p99;
    state.counters["other_max_ms"] = other_ms.empty() ? 0 : other_ms.back();
    state.counters["stream_frames"] = static_cast<double>(stream_frames.load());
    state.counters["vol_switches_per_event"] = (switches_after.first - switches_before.first) / total;
    state.counters["invol_switches_per_event"] = (switches_after.second - switches_before.second) / total;
    state.counters["floor_requests_per_s"] = floor_run.requests_per_s;
    state.counters["floor_p99_ms"] = floor_run.p99_ms;
    // Above 1 the intake is faster than the floor. The p99 ratio below reads the other way: above
    // 1 the intake is slower.
    state.counters["ratio_intake_vs_floor"] = intake_rate / floor_run.requests_per_s;
    state.counters["ratio_other_p99_vs_floor_p99"] = other_p99 / floor_run.p99_ms;
    state.counters["raw_autocommit_rows_per_s"] = raw_single;
    state.counters["raw_batch64_rows_per_s"] = raw_batched;
    state.counters["ratio_intake_vs_autocommit"] = intake_rate / raw_single;
    state.counters["ratio_intake_vs_batch64"] = intake_rate / raw_batched;
  }
}
// A single iteration, because one pass can take 60 s of load and then three comparison runs of
// about 10 s each. Real time is used since the work is done in other threads and another process,
// which the main thread's CPU time would not show.
BENCHMARK(BM_IntakeLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
