// /health beside many idle /stream clients: the built `serve` answers 2,000
// /health requests (one keep-alive client, one at a time) first with no
// stream client, then with 10,000 idle /stream clients connected. Prints p50
// and p99 of both, their ratio, and the daemon's threads and resident
// memory with the streams open.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;

// Every one of these needs a descriptor on each side, so the hard limit on open files has to lie
// above this count for all the streams to open.
constexpr int kStreams = 10'000;
constexpr int kProbes = 2'000;

// Returns the number on the first line that starts with `key`, which has to include the colon.
// std::stol skips the blanks before the number and stops at the unit, so "VmRSS:    5120 kB" gives
// 5120. A process that is gone or a key that is not there gives -1.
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
  // A process may raise its soft limit up to the hard one without privileges. If the call fails,
  // the old limit stays and the benchmark goes on.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<double> health_latencies(std::uint16_t port) {
  testing::RawHttpConnection conn(port);
  std::vector<double> ms;
  ms.reserve(kProbes);
  for (int i = 0; i < kProbes; ++i) {
    const auto t0 = Clock::now();
    conn.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)conn.read_response();
    // The end time is read before the sample is stored, so growing the vector is not part of the
    // measurement.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

void BM_HealthBesideStreams(benchmark::State& state) {
  // Has to come before the daemon starts, because a child takes over the limit in force at that
  // moment.
  raise_descriptor_limit();
  for (auto _ : state) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                               (dir / "ledger.db").string() + "\"\n";
    // Declared after `dir` and before `streams`, so the clients close first, then the daemon ends,
    // and its directory goes last.
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    const int pid = daemon.process().pid();
    const auto port = daemon.port();

    auto alone = health_latencies(port);
    // Read after the first probe run, so memory the daemon takes up while answering /health is not
    // put down to the streams.
    const long rss_before = status_number(pid, "VmRSS:");

    std::vector<std::unique_ptr<testing::RawHttpConnection>> streams;
    streams.reserve(kStreams);
    const auto opening = Clock::now();
    // All requests go out before any answer is read, so the daemon handles the openings side by
    // side instead of one round trip at a time.
    for (int i = 0; i < kStreams; ++i) {
      auto c = std::make_unique<testing::RawHttpConnection>(port);
      c->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
      streams.push_back(std::move(c));
    }
    int opened = 0;
    // Only the head is read, since a stream's body stays open. Waiting for every head also makes
    // sure that the streams are answered before the second probe run; a refused one lowers
    // `streams_open`.
    for (auto& c : streams) opened += c->read_head().status == 200 ? 1 : 0;
    const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();

    auto beside = health_latencies(port);
    const long rss_with = status_number(pid, "VmRSS:");
    const long threads_with = status_number(pid, "Threads:");

    state.counters["streams_open"] = opened;
    state.counters["streams_open_s"] = open_s;
    state.counters["alone_p50_ms"] = testing::percentile(alone, 0.50);
    state.counters["alone_p99_ms"] = testing::percentile(alone, 0.99);
    state.counters["beside_p50_ms"] = testing::percentile(beside, 0.50);
    state.counters["beside_p99_ms"] = testing::percentile(beside, 0.99);
    state.counters["p99_ratio"] = testing::percentile(beside, 0.99) / testing::percentile(alone, 0.99);
    // /proc reports kB, so 51200 becomes 50 MiB.
    state.counters["rss_before_mib"] = static_cast<double>(rss_before) / 1024;
    state.counters["rss_with_streams_mib"] = static_cast<double>(rss_with) / 1024;
    state.counters["threads_with_streams"] = static_cast<double>(threads_with);
  }
}

// One iteration starts a daemon and opens all the streams, and the counters are overwritten by
// each pass. Real time is used because the work is done in another process, whose CPU time is not
// counted here.
BENCHMARK(BM_HealthBesideStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
