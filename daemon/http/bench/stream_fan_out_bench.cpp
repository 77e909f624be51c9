// Prompt intake beside many /stream clients that read nothing: the built
// `serve` takes prompts (1 KB of text each, all different, one keep-alive client, one at a
// time) first with no stream client, then with 10,000 /stream clients open
// that never read. Every prompt is published to every client, so until a
// client's socket buffers are full its events really are sent; after that it
// has lagged and costs a publish nothing.
//
// Counters: p50 and p99 in milliseconds of 1,000 prompts alone; the slowest
// of the first 10 prompts with the clients open; p50 and p99 of the next
// 1,000 (which still fill the clients' buffers) and of 1,000 more once they
// are full; the ratios of those p99 to the p99 alone; the daemon's resident
// memory and threads with the clients open.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 10'000;
constexpr int kPrompts = 1'000;

long status_number(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Both this process and the daemon (which inherits it) hold one descriptor
// per stream client.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class Prompter {
 public:
  explicit Prompter(std::uint16_t port) : conn_(port) {}

  // Posts `n` prompts and gives each one's round trip in milliseconds.
  std::vector<double> post(int n) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const std::string body = R"({"id":"p)" + std::to_string(next_++) +
                               R"(","sessionId":"ses","kind":"task_prompt","observedAt":"2026-03-01T10:00:01.000Z",)"
                               R"("summary":")" + text() + R"("})";
      const auto t0 = Clock::now();
      conn_.send("POST /sessions/ses/events HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer capture-tok\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
      const auto r = conn_.read_response();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.status != 200) throw std::runtime_error("prompt answered " + std::to_string(r.status) + ": " + r.body);
    }
    return ms;
  }

 private:
  // 1 KB of letters and spaces, new each time, so that no repetition
  // brings codify work or proposals.
  std::string text() {
    std::string out;
    while (out.size() < 1024) {
      seed_ = seed_ * 1664525u + 1013904223u;
      out += static_cast<char>('a' + (seed_ >> 24) % 26);
      if ((seed_ >> 8) % 7 == 0) out += ' ';
    }
    return out;
  }

  testing::RawHttpConnection conn_;
  std::uint32_t seed_ = 1;
  int next_ = 0;
};

void BM_PromptsBesideStalledStreams(benchmark::State& state) {
  raise_descriptor_limit();
  for (auto _ : state) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                               (dir / "ledger.sqlite").string() + "\"\n";
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    const int pid = daemon.process().pid();
    const auto port = daemon.port();
    const std::string session =
        R"({"id":"ses","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})";
    const auto opened_session = testing::raw_http(
        port, "POST /sessions HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer capture-tok\r\nContent-Type: "
              "application/json\r\nContent-Length: " +
                  std::to_string(session.size()) + "\r\nConnection: close\r\n\r\n" + session);
    if (opened_session.status != 200) throw std::runtime_error("session: " + opened_session.body);

    Prompter prompter(port);
    (void)prompter.post(100);  // warm-up
    auto alone = prompter.post(kPrompts);

    std::vector<std::unique_ptr<testing::RawHttpConnection>> streams;
    streams.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto c = std::make_unique<testing::RawHttpConnection>(port);
      c->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
      streams.push_back(std::move(c));
    }
    int opened = 0;
    for (auto& c : streams) opened += c->read_head().status == 200 ? 1 : 0;

    const auto first = prompter.post(10);
    auto filling = prompter.post(kPrompts);
    auto full = prompter.post(kPrompts);
    const double alone_p99 = testing::percentile(alone, 0.99);

    state.counters["streams_open"] = opened;
    state.counters["alone_p50_ms"] = testing::percentile(alone, 0.50);
    state.counters["alone_p99_ms"] = alone_p99;
    state.counters["first10_max_ms"] = *std::max_element(first.begin(), first.end());
    state.counters["filling_p50_ms"] = testing::percentile(filling, 0.50);
    state.counters["filling_p99_ms"] = testing::percentile(filling, 0.99);
    state.counters["full_p50_ms"] = testing::percentile(full, 0.50);
    state.counters["full_p99_ms"] = testing::percentile(full, 0.99);
    state.counters["filling_p99_ratio"] = testing::percentile(filling, 0.99) / alone_p99;
    state.counters["full_p99_ratio"] = testing::percentile(full, 0.99) / alone_p99;
    state.counters["rss_with_streams_mib"] = static_cast<double>(status_number(pid, "VmRSS:")) / 1024;
    state.counters["threads_with_streams"] = static_cast<double>(status_number(pid, "Threads:"));
  }
}

BENCHMARK(BM_PromptsBesideStalledStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
