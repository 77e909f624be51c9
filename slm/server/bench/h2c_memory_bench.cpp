// The model server's memory under hostile HTTP/2 clients, on the built
// `qx-slm serve` (no model: the load fails at once against a closed hub
// endpoint, and the h2c path needs none).
//
// header_bomb: QX_SLM_BENCH_CONNECTIONS connections (4 by default) each send
// the preface, a HEADERS frame without END_HEADERS that puts one 4,000-byte
// header in the HPACK table, then 3 CONTINUATION frames of 16,384 one-byte
// references to it (48 KB on the wire, some 200 MB once decoded and kept).
// Reports resident memory before, at its peak while the connections are
// open (VmHWM, restarted just before), right after they close, and
// QX_SLM_BENCH_SETTLE_S seconds later (60 by default), with the load average.
//
// rapid_reset: 4 connections, each 5,000 streams opened and reset at once
// in one write. Reports the same peak, the server's CPU time for the lot and
// how many connections the server told to go away.
//
// DADID_BIN_DIR picks the qx-slm to run (another build's, to compare).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "slm/server/tests/h2c_attacks.hpp"

namespace {

namespace t = qx_slm::testing;
namespace h2 = dadid::testing::h2;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_HeaderBomb(benchmark::State& state) {
  const int connections = env_int("QX_SLM_BENCH_CONNECTIONS", 4);
  const int settle_s = env_int("QX_SLM_BENCH_SETTLE_S", 60);
  for (auto _ : state) {
    t::OfflineServer s;
    if (!s.up) {
      state.SkipWithError("qx-slm did not start");
      return;
    }
    const pid_t pid = s.p.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the failed load
    const long before = t::status_kib(pid, "VmRSS:");
    t::reset_peak(pid);
    int refused = 0;
    {
      std::vector<std::unique_ptr<h2::Connection>> open;
      for (int i = 0; i < connections; ++i) {
        open.push_back(std::make_unique<h2::Connection>(s.port));
        open.back()->send(t::header_bomb(1, 3));
      }
      // Each connection until the server refuses the stream, or a while.
      for (auto& c : open) {
        const auto f = c->until([](const h2::Frame& f) { return f.type == h2::kRstStream || f.type == h2::kGoaway; },
                                std::chrono::seconds(3));
        refused += f.has_value();
      }
    }
    // A server still decoding when the client closes grows on a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long closed = t::status_kib(pid, "VmRSS:");
    const long peak = t::status_kib(pid, "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    const long after = t::status_kib(pid, "VmRSS:");
    state.counters["connections"] = connections;
    state.counters["refused"] = refused;
    state.counters["rss_before_mib"] = mib(before);
    state.counters["rss_peak_mib"] = mib(peak);
    state.counters["rss_closed_mib"] = mib(closed);
    state.counters["rss_settled_mib"] = mib(after);
    state.counters["settle_s"] = settle_s;
    state.counters["load1"] = load_average();
  }
}

void BM_RapidReset(benchmark::State& state) {
  constexpr int kConnections = 4;
  const std::string burst = t::rapid_reset(1, 5000);
  for (auto _ : state) {
    t::OfflineServer s;
    if (!s.up) {
      state.SkipWithError("qx-slm did not start");
      return;
    }
    const pid_t pid = s.p.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = t::status_kib(pid, "VmRSS:");
    t::reset_peak(pid);
    const double cpu_before = cpu_seconds(pid);
    int told_to_go = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      h2::Connection c(s.port);
      std::thread writer([&] { c.send(burst); });
      for (;;) {
        auto f = c.next(std::chrono::seconds(20));
        if (!f) break;
        if (f->type == h2::kGoaway) {
          ++told_to_go;
          break;
        }
      }
      writer.join();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["streams"] = kConnections * 5000;
    state.counters["goaway"] = told_to_go;
    state.counters["rss_before_mib"] = mib(before);
    state.counters["rss_peak_mib"] = mib(t::status_kib(pid, "VmHWM:"));
    state.counters["server_cpu_s"] = cpu_seconds(pid) - cpu_before;
    state.counters["wall_s"] = secs;
    state.counters["load1"] = load_average();
  }
}

}  // namespace

BENCHMARK(BM_HeaderBomb)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RapidReset)->Iterations(1)->Unit(benchmark::kSecond);
