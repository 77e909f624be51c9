// The daemon's memory under intake: the built `serve` (temp HOME, default
// configuration) takes 100,000 task_prompt events of about 8 KB from 8
// keep-alive clients, one session each. Its resident memory is read after
// 10,000 and after 100,000 events; the second should stay within 1.5 times
// the first (memory bounded, not growing with what went through).
// DADID_BENCH_EVENTS=N runs N events instead (marks at N/10 and N).
// Each session's events carry rising times, as a hook's do: an event stored
// before a session's later prompts makes the next prompt read that session
// whole (the rows already read may have moved), which is a different cost.
// DADID_BENCH_SAME_TIME=1 runs that shape: every event of a session has one
// time, as from a hook with whole-second times sending several a second, so
// the events sort by id and most land before rows already stored (`_e10`
// sorts before `_e2`).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace testing = dadid::testing;

constexpr int kClients = 8;

// DADID_BENCH_EVENTS scales a run down (the first mark stays a tenth).
int total_events() {
  const char* v = std::getenv("DADID_BENCH_EVENTS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n >= 100 ? n : 100'000;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string request(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer capture-tok\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool same_time() {
  const char* v = std::getenv("DADID_BENCH_SAME_TIME");
  return v != nullptr && std::string_view(v) == "1";
}

// The i-th event's time: one second after the one before, or the first
// event's time for all of them in the same-time shape.
std::string observed_at(int i) {
  static const bool one_time = same_time();
  if (one_time) i = 0;
  char out[32];
  std::snprintf(out, sizeof out, "2026-06-01T%02d:%02d:%02d.000Z", 1 + i / 3600, i / 60 % 60, i % 60);
  return out;
}

std::string prompt_body(const std::string& session, int i) {
  static const std::string text = [] {
    std::string t;
    while (t.size() < 8000) t += "please refactor the parser module and keep every test green while doing so ";
    return t;
  }();
  return R"({"id":")" + session + "_e" + std::to_string(i) + R"(","sessionId":")" + session +
         R"(","kind":"task_prompt","observedAt":")" + observed_at(i) + R"(","summary":")" + text + " " +
         std::to_string(i) + R"(","authorSignals":{"interactive":true}})";
}

void BM_IntakeMemory(benchmark::State& state) {
  const int kEvents = total_events();
  const int kFirstMark = kEvents / 10;
  for (auto _ : state) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                               (dir / "data" / "ledger.db").string() + "\"\n";
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    const int pid = daemon.process().pid();
    const auto port = daemon.port();
    const long rss_start = rss_kib(pid);

    std::atomic<int> sent{0};
    std::atomic<int> errors{0};
    std::mutex mark_mutex;
    long rss_first = -1;
    std::vector<std::thread> clients;
    const auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const std::string session = "mem" + std::to_string(c);
        testing::RawHttpConnection conn(port);
        conn.send(request("/sessions", R"({"id":")" + session +
                                           R"(","agent":"claude_code","startedAt":"2026-06-01T00:00:00.000Z","redactionPolicyVersion":"v1"})"));
        if (conn.read_response().status >= 300) errors.fetch_add(1);
        for (int i = 0;; ++i) {
          const int n = sent.fetch_add(1);
          if (n >= kEvents) return;
          conn.send(request("/sessions/" + session + "/events", prompt_body(session, i)));
          if (conn.read_response().status >= 300) errors.fetch_add(1);
          if (n + 1 == kFirstMark) {
            std::lock_guard lock(mark_mutex);
            rss_first = rss_kib(pid);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rss_last = rss_kib(pid);
    state.counters["rss_start_mib"] = static_cast<double>(rss_start) / 1024;
    state.counters["events"] = kEvents;
    state.counters["rss_10k_mib"] = static_cast<double>(rss_first) / 1024;
    state.counters["rss_100k_mib"] = static_cast<double>(rss_last) / 1024;
    state.counters["ratio_100k_10k"] = rss_first > 0 ? static_cast<double>(rss_last) / static_cast<double>(rss_first) : 0;
    state.counters["events_per_s"] = kEvents / secs;
    state.counters["errors"] = errors.load();
    state.counters["same_time"] = same_time() ? 1 : 0;
  }
}

BENCHMARK(BM_IntakeMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
