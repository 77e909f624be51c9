// POST /decision-gate/evaluate on the built `serve` (temp HOME, TZ=UTC,
// warn mode) over 16 keep-alive connections in a closed loop, in three
// phases of the same run: GET /health (the floor: the frame and the
// loopback round trip), prompts the text checks stop (no handoff opener, or
// no consequence class: nothing read from the ledger), and first qualifying
// prompts (a new session each time: the mode read, the suppression read and
// the fired-marker insert).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

// Starts one daemon on an empty temporary ledger and puts three kinds of request through it, one
// phase after the other, so the later phases can be set against the health floor. In a phase, each
// of 16 threads owns a connection and sends its next request only once the last reply is in,
// collecting its own round-trip times. The times are merged under a mutex, joined into one result
// per phase and turned into counters. The ratios are worked out last, from counters already filled
// in.
constexpr int kConnections = 16;
constexpr int kPerConnection = 1500;
constexpr auto kPhaseLimit = 20s;

enum class Phase { Health, TextStopped, Firing };

// Builds the whole request by plain concatenation. The prompts hold no quotes or backslashes, so
// they go into the JSON unescaped; a new prompt with either would break the body.
std::string request(Phase phase, int conn, int i) {
  if (phase == Phase::Health) return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string text;
  std::string session = "bench" + std::to_string(conn);
  if (phase == Phase::TextStopped) {
    // Alternately no opener and an opener without a consequence class.
    text = i % 2 == 0 ? "please refactor the schema module and keep the tests green"
                      : "you choose the colour of the settings button";
  } else {
    text = "you choose the database table layout for the new report";
    // Connection 3 at round 7 sends "bench3_7". The underscore keeps ids apart across connections:
    // "bench1_12" and "bench11_2" would otherwise be the same, and a repeated id is no longer the
    // first prompt of its session.
    session += "_" + std::to_string(i);
  }
  const std::string body = R"({"text":")" + text + R"(","sessionId":")" + session +
                           R"(","observedAt":"2026-06-01T10:00:00.000Z"})";
  return "POST /decision-gate/evaluate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Only good replies leave a time in ms; the rest just raise errors. Together they reach at most 16
// × 1500 = 24,000, and fewer if the time limit cuts in.
struct PhaseResult {
  std::vector<double> ms;
  std::int64_t errors = 0;
  double seconds = 0;
};

// Runs one phase to its end. The limit is looked at before each request, so a request under way is
// still finished after it. For Health, expected is ignored and the status alone decides.
PhaseResult run_phase(std::uint16_t port, Phase phase, const std::string& expected) {
  PhaseResult out;
  std::mutex mu;
  std::atomic<std::int64_t> errors{0};
  const auto start = Clock::now();
  const auto deadline = start + kPhaseLimit;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    // c is copied because the loop moves on while the thread runs. The other locals are taken by
    // reference, which holds because every thread is joined before they go out of scope.
    clients.emplace_back([&, c] {
      std::vector<double> mine;
      mine.reserve(kPerConnection);
      testing::RawHttpConnection conn(port);
      for (int i = 0; i < kPerConnection && Clock::now() < deadline; ++i) {
        // Built before the clock starts, so that string work stays out of the latency.
        const std::string req = request(phase, c, i);
        const auto t0 = Clock::now();
        conn.send(req);
        const auto r = conn.read_response();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The text-stopped phase answers allow; the firing phase warn.
        if (r.status != 200 || (phase != Phase::Health && r.body.find(expected) == std::string::npos)) {
          errors.fetch_add(1);
          continue;
        }
        mine.push_back(ms);
      }
      // Taken once per client, after its last request, so waiting for the lock never shows up in a
      // sample.
      std::lock_guard lock(mu);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.errors = errors.load();
  return out;
}

void BM_DecisionGateEvaluate(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    const std::string config =
        "bearer_token = \"bearer-tok\"\nledger_path = \"" + (dir / "ledger.sqlite").string() + "\"\n";
    // Declared after dir, so it is destroyed first and the daemon's files outlast it. The token in
    // the config has to match the one request() sends.
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home", {{"TZ", "UTC"}});
    auto& proc = daemon.process();
    const auto port = daemon.port();

    auto health = run_phase(port, Phase::Health, "");
    auto stopped = run_phase(port, Phase::TextStopped, R"("decision":"allow")");
    auto firing = run_phase(port, Phase::Firing, R"("decision":"warn")");
    proc.send_signal(SIGTERM);
    (void)proc.wait(30s);

    const auto report = [&](const std::string& name, PhaseResult& r) {
      state.counters[name + "_requests"] = static_cast<double>(r.ms.size());
      state.counters[name + "_errors"] = static_cast<double>(r.errors);
      state.counters[name + "_per_s"] = static_cast<double>(r.ms.size()) / r.seconds;
      state.counters[name + "_p50_ms"] = percentile(r.ms, 0.50);
      state.counters[name + "_p99_ms"] = percentile(r.ms, 0.99);
    };
    report("health", health);
    report("stopped", stopped);
    report("firing", firing);
    // Read back from the counters, so report() must have run for all phases: looking up a missing
    // name would create a zero counter and spoil the ratio.
    const double h50 = state.counters["health_p50_ms"];
    const double h99 = state.counters["health_p99_ms"];
    state.counters["ratio_stopped_p50"] = state.counters["stopped_p50_ms"] / h50;
    state.counters["ratio_stopped_p99"] = state.counters["stopped_p99_ms"] / h99;
    state.counters["ratio_firing_p50"] = state.counters["firing_p50_ms"] / h50;
    state.counters["ratio_firing_p99"] = state.counters["firing_p99_ms"] / h99;
  }
}
// One iteration already holds all the samples. Real time is used because the work happens in other
// threads and another process, which this thread's CPU time would miss.
BENCHMARK(BM_DecisionGateEvaluate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
