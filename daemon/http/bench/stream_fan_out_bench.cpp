// Prompt intake beside many /stream clients that read nothing: the built
// `serve` takes prompts (1 KB of text each, all different, one keep-alive
// client, one at a time) with no stream client, and with 10,000 /stream
// clients open that never read. Every prompt is published to every client,
// so until a client's socket buffers are full its events really are sent;
// after that it has lagged and costs a publish nothing.
//
// One daemon, several rounds; each round measures, in turn:
//   alone:   1,000 prompts with no stream client;
//   filling: the prompts posted from the moment the 10,000 clients are open
//            until their sockets are full (the bytes queued in both
//            directions of every stream connection, from /proc/net/tcp, stop
//            growing while prompts go on);
//   full:    1,000 prompts once they are full;
// then the clients close and the daemon is given a moment to let them go.
// Interleaving the phases spreads the machine's noise (and the ledger's
// growth) over all of them alike.
//
// Counters: per phase the median over rounds of each round's p50 and p99 (in
// milliseconds), and the median over rounds of p99(filling)/p99(alone) and
// p99(full)/p99(alone); the prompts it took to fill, the bytes queued when
// full, the daemon's resident memory and threads with the clients open; and
// the machine's load: the 1-minute load average before the run, and the
// busy cores (of all of them) during the run, split into ours (this process
// and the daemon) and the rest.
//
// Run it pinned as the daemon is meant to be measured, e.g.
//   taskset -c 2-7 build-rel/bench/daemon_stream_fan_out_bench

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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
constexpr int kRounds = 5;
// Prompts between two looks at the queued bytes while the clients fill.
constexpr int kFillBatch = 25;
// Gives up on filling after this many prompts (the round is then reported
// as not full).
constexpr int kFillLimit = 5'000;

long fan_status_number(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Both this process and the daemon (which inherits it) hold one descriptor
// per stream client.
void fan_raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The TCP connections of 127.0.0.1:port seen from both ends: how many there
// are, and the bytes queued on them (unacknowledged on the sending side,
// unread on the receiving side).
struct FanQueued {
  long connections = 0;
  long long bytes = 0;
};

FanQueued fan_queued(std::uint16_t port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  FanQueued out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established only
    const bool ours = local.ends_with(std::string(":") + port_hex) || remote.ends_with(std::string(":") + port_hex);
    if (!ours) continue;
    ++out.connections;
    const auto colon = queues.find(':');
    out.bytes += std::stoll(queues.substr(0, colon), nullptr, 16) + std::stoll(queues.substr(colon + 1), nullptr, 16);
  }
  return out;
}

// Jiffies of all cores from /proc/stat: busy and total.
struct FanCpu {
  long long busy = 0;
  long long total = 0;
};

FanCpu fan_machine_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  FanCpu out;
  for (int i = 0; i < 8; ++i) {
    long long v = 0;
    in >> v;
    out.total += v;
    if (i != 3 && i != 4) out.busy += v;  // idle and iowait are not busy
  }
  return out;
}

// User and system jiffies of a process, its threads included.
long long fan_process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

double fan_load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double fan_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Prompter {
 public:
  explicit Prompter(std::uint16_t port) : conn_(port) {}

  // Posts `n` prompts and adds each one's round trip in milliseconds.
  void post(int n, std::vector<double>& ms) {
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

struct FanRound {
  double alone_p50 = 0, alone_p99 = 0;
  double filling_p50 = 0, filling_p99 = 0;
  double full_p50 = 0, full_p99 = 0;
  int fill_prompts = 0;
  bool filled = false;
  long long queued_bytes = 0;
};

void BM_PromptsBesideStalledStreams(benchmark::State& state) {
  fan_raise_descriptor_limit();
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

    const double load_before = fan_load_average();
    const FanCpu cpu0 = fan_machine_cpu();
    const long long ours0 = fan_process_cpu(pid) + fan_process_cpu(static_cast<int>(::getpid()));

    Prompter prompter(port);
    std::vector<double> warm;
    prompter.post(200, warm);

    std::vector<FanRound> rounds;
    int opened = 0;
    double rss_mib = 0, threads = 0;
    for (int round = 0; round < kRounds; ++round) {
      FanRound r;
      std::vector<double> alone, filling, full;
      prompter.post(kPrompts, alone);

      std::vector<std::unique_ptr<testing::RawHttpConnection>> streams;
      streams.reserve(kStreams);
      for (int i = 0; i < kStreams; ++i) {
        auto c = std::make_unique<testing::RawHttpConnection>(port);
        c->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
        streams.push_back(std::move(c));
      }
      opened = 0;
      for (auto& c : streams) opened += c->read_head().status == 200 ? 1 : 0;

      // Full once a batch of prompts leaves the queued bytes where they were.
      long long before = fan_queued(port).bytes;
      while (static_cast<int>(filling.size()) < kFillLimit) {
        prompter.post(kFillBatch, filling);
        const long long now = fan_queued(port).bytes;
        if (now == before) {
          r.filled = true;
          break;
        }
        before = now;
      }
      r.fill_prompts = static_cast<int>(filling.size());
      r.queued_bytes = before;
      prompter.post(kPrompts, full);
      rss_mib = static_cast<double>(fan_status_number(pid, "VmRSS:")) / 1024;
      threads = static_cast<double>(fan_status_number(pid, "Threads:"));

      streams.clear();
      // The daemon notices each close on its watching read; wait until only
      // the prompter's connection is left, then a moment more.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (fan_queued(port).connections > 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));

      r.alone_p50 = testing::percentile(alone, 0.50);
      r.alone_p99 = testing::percentile(alone, 0.99);
      r.filling_p50 = testing::percentile(filling, 0.50);
      r.filling_p99 = testing::percentile(filling, 0.99);
      r.full_p50 = testing::percentile(full, 0.50);
      r.full_p99 = testing::percentile(full, 0.99);
      rounds.push_back(r);
      std::fprintf(stderr,
                   "round %d: p99 alone %.2f filling %.2f (%.2fx, %d prompts%s) full %.2f (%.2fx) ms; "
                   "p50 %.2f %.2f %.2f ms; %.1f MiB queued\n",
                   round + 1, r.alone_p99, r.filling_p99, r.filling_p99 / r.alone_p99, r.fill_prompts,
                   r.filled ? "" : ", NOT FULL", r.full_p99, r.full_p99 / r.alone_p99, r.alone_p50, r.filling_p50,
                   r.full_p50, static_cast<double>(r.queued_bytes) / (1 << 20));
    }

    const FanCpu cpu1 = fan_machine_cpu();
    const long long ours1 = fan_process_cpu(pid) + fan_process_cpu(static_cast<int>(::getpid()));
    const double cores = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
    const double elapsed = static_cast<double>(cpu1.total - cpu0.total) / cores;  // jiffies per core
    const double busy_cores = static_cast<double>(cpu1.busy - cpu0.busy) / elapsed;
    const double our_cores = static_cast<double>(ours1 - ours0) / elapsed;

    auto med = [&](auto field) {
      std::vector<double> v;
      for (const auto& r : rounds) v.push_back(field(r));
      return fan_median(v);
    };
    state.counters["streams_open"] = opened;
    state.counters["rounds_full"] = static_cast<double>(
        std::count_if(rounds.begin(), rounds.end(), [](const FanRound& r) { return r.filled; }));
    state.counters["alone_p50_ms"] = med([](const FanRound& r) { return r.alone_p50; });
    state.counters["alone_p99_ms"] = med([](const FanRound& r) { return r.alone_p99; });
    state.counters["filling_p50_ms"] = med([](const FanRound& r) { return r.filling_p50; });
    state.counters["filling_p99_ms"] = med([](const FanRound& r) { return r.filling_p99; });
    state.counters["full_p50_ms"] = med([](const FanRound& r) { return r.full_p50; });
    state.counters["full_p99_ms"] = med([](const FanRound& r) { return r.full_p99; });
    state.counters["filling_p99_ratio"] = med([](const FanRound& r) { return r.filling_p99 / r.alone_p99; });
    state.counters["full_p99_ratio"] = med([](const FanRound& r) { return r.full_p99 / r.alone_p99; });
    state.counters["fill_prompts"] = med([](const FanRound& r) { return static_cast<double>(r.fill_prompts); });
    state.counters["queued_mib"] =
        med([](const FanRound& r) { return static_cast<double>(r.queued_bytes) / (1 << 20); });
    state.counters["rss_with_streams_mib"] = rss_mib;
    state.counters["threads_with_streams"] = threads;
    state.counters["load1_before"] = load_before;
    state.counters["busy_cores"] = busy_cores;
    state.counters["busy_cores_ours"] = our_cores;
    state.counters["busy_cores_others"] = busy_cores - our_cores;
  }
}

BENCHMARK(BM_PromptsBesideStalledStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
