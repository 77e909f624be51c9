// Cold start of `daziv-ivozer mcp` on a ledger of about 100,000 events and
// 100,000 audit rows: spawn, send "initialize", time the reply line; beside
// `validate-config` on the same configuration (spawn to exit), `--help`
// (loading the program and its shared libraries, nothing else) and
// `/bin/true` (the floor: spawn to exit of the smallest program), 50 runs
// each, interleaved, in the same run. Then 10,000 "query_guidance" round trips on
// one server against the same SELECT run directly in-process.
//
// Counters: median and p90 in milliseconds, and their ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/time/time.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
using Clock = std::chrono::steady_clock;

// Counts events; the seeding loop appends one audit row for each, so the ledger ends up with twice
// this many rows and the three cards.
constexpr int kLedgerRows = 100'000;
constexpr int kStarts = 50;
constexpr int kRoundTrips = 10'000;
constexpr const char* kEventId = "evt-bench-guided";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A child with pipes on its standard input and output.
class Child {
 public:
  // All strings and pointer arrays are built before fork(), so the child only makes system calls
  // until it becomes the new program. The pipes are close-on-exec, but the dup2() copies on
  // descriptors 0 and 1 are not. Without that flag the child would keep a write end of its own
  // input open and never see it end. If execve() fails, the child exits with 127, which wait()
  // then returns.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text = {"HOME=" + home, "NO_COLOR=1", "SPDLOG_LEVEL=warn"};
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers refer into env_text, so that vector must be complete before this loop and must
    // not change until execve() has run.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Standard error is discarded, so log output neither mixes with the replies nor costs the
      // time of writing to a terminal.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The order matters: a child that reads until its input ends would never exit if it were waited
  // for before its input was closed. Closing the output as well keeps it from blocking on a full
  // pipe that nobody reads.
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    wait();
  }

  // A pipe may take only part of the bytes, so the view is advanced by what was written until it
  // is empty.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to child");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One line of output, without its "\n".
  std::string line() {
    // Bytes read past the line feed stay in buffer_ for the next call: if one read brings "a\nb",
    // this returns "a" and keeps "b". Output that ends before a line feed throws, even when part
    // of a line has arrived.
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("child output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Gives the exit code, or 128 plus the signal number for a child that was killed, so signal 9
  // gives 137. The child is reaped once; later calls, such as the destructor's after an explicit
  // wait, return the kept status.
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

// The configuration file, the ledger and the HOME path given to the children all lie under dir, so
// the runs do not touch the user's own files.
struct Ledger {
  dadid::testing::TempDir dir;
  std::string config;
  std::string home;
};

// About 100,000 events, each with its chained audit row, and three cards for
// the event the round trips ask about.
Ledger& ledger() {
  // Built on the first call and then shared by both benchmarks. Each calls ledger() before its
  // measuring loop, so the slow seeding is not part of a sample.
  static Ledger* l = [] {
    auto* out = new Ledger;
    const auto path = out->dir / "ledger.sqlite";
    out->home = (out->dir / "home").string();
    out->config = (out->dir / "config.toml").string();
    dadid::testing::write_file(out->config, "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" +
                                                path.string() + "\"\n");
    auto pool = store::open_ledger(path);
    if (!pool) throw std::runtime_error(pool.error().display());
    // All rows go into one transaction, which spares SQLite a commit for each of the roughly
    // 200,000 inserts.
    auto seeded = pool->with_transaction([&](store::Connection& tx) -> Result<void> {
      for (int i = 0; i < kLedgerRows; ++i) {
        protocol::DadidEvent e;
        // Row 0 takes the id the cards refer to; the others run from evt-bench-1 to
        // evt-bench-99999.
        e.id = i == 0 ? kEventId : fmt::format("evt-bench-{}", i);
        e.kind = protocol::DadidEventKind::kGitCommit;
        e.occurred_at = "2026-03-01T10:00:00.000Z";
        e.observed_at = "2026-03-01T10:00:01.000Z";
        e.workspace_root = "/Users/dev/src/app";
        e.repo = "app";
        e.branch = "main";
        e.summary = fmt::format("commit {}", i);
        DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
        protocol::AuditRecord a;
        a.id = "aud_" + new_uuid_v4_hex();
        a.occurred_at = time::now_rfc3339_millis();
        a.actor = "system";
        a.action = protocol::AuditAction::kPolicyApplied;
        a.target_id = e.id;
        DADID_TRY(store::AuditStore::append_with_id(tx, a));
      }
      // The cards are g-bench-0 to g-bench-2. The round trips look for "g-bench-2" in the reply
      // and for exactly three cards in the direct read, so a change of this count has to be made
      // there too.
      for (int i = 0; i < 3; ++i) {
        protocol::Guidance g;
        g.id = fmt::format("g-bench-{}", i);
        g.event_id = kEventId;
        g.created_at = "2026-03-01T10:00:02.000Z";
        g.dedupe_key = g.id;
        g.candidate.rule_id = "bench.rule";
        g.candidate.category = "bench";
        g.candidate.title = "A card to read back";
        g.candidate.reason = "Benchmarks need something to return.";
        DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
      }
      return {};
    });
    if (!seeded) throw std::runtime_error(seeded.error().display());
    return out;
  }();
  return *l;
}

// Takes its own samples instead of using the library's timing. Each pass starts the four programs
// one after the other, so a change in machine load during the run falls on all four alike, and the
// ratios stay meaningful.
void ColdStart(benchmark::State& state) {
  auto& l = ledger();
  const std::string bin = dadid::testing::bin_path("daziv-ivozer");
  std::vector<double> mcp, validate, help, floor;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      {
        // The clock starts before the constructor, so making the pipes and forking count as part
        // of the start.
        const auto t0 = Clock::now();
        Child c(bin, {"mcp", "--config", l.config}, l.home);
        c.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
        const std::string reply = c.line();
        // The sample ends as soon as the reply is in; checking it and waiting for the exit come
        // after. The three samples below are taken only after wait(), so they include the exit.
        mcp.push_back(ms_since(t0));
        // This is the protocol version that the server's initialize reply carries; a new version
        // there needs the same change here.
        if (reply.find("2024-11-05") == std::string::npos) state.SkipWithError("unexpected initialize reply");
        c.close_input();
        if (c.wait() != 0) state.SkipWithError("mcp did not exit 0");
      }
      {
        const auto t0 = Clock::now();
        Child c(bin, {"validate-config", "--config", l.config}, l.home);
        c.close_input();
        if (c.wait() != 0) state.SkipWithError("validate-config failed");
        validate.push_back(ms_since(t0));
      }
      {
        const auto t0 = Clock::now();
        Child c(bin, {"--help"}, l.home);
        c.close_input();
        if (c.wait() != 0) state.SkipWithError("--help failed");
        help.push_back(ms_since(t0));
      }
      {
        const auto t0 = Clock::now();
        Child c("/bin/true", {}, l.home);
        c.close_input();
        if (c.wait() != 0) state.SkipWithError("/bin/true failed");
        floor.push_back(ms_since(t0));
      }
    }
  }
  const double mcp_p50 = dadid::testing::percentile(mcp, 0.5), mcp_p90 = dadid::testing::percentile(mcp, 0.9);
  const double val_p50 = dadid::testing::percentile(validate, 0.5);
  const double val_p90 = dadid::testing::percentile(validate, 0.9);
  state.counters["mcp_p50_ms"] = mcp_p50;
  state.counters["mcp_p90_ms"] = mcp_p90;
  state.counters["validate_p50_ms"] = val_p50;
  state.counters["validate_p90_ms"] = val_p90;
  const double help_p50 = dadid::testing::percentile(help, 0.5);
  state.counters["help_p50_ms"] = help_p50;
  state.counters["help_p90_ms"] = dadid::testing::percentile(help, 0.9);
  // A start-up against a full run: a first reply after 30 ms beside a validate-config of 20 ms
  // gives 1.5.
  state.counters["ratio_p50"] = mcp_p50 / val_p50;
  state.counters["ratio_p90"] = mcp_p90 / val_p90;
  const double floor_p50 = dadid::testing::percentile(floor, 0.5);
  state.counters["true_p50_ms"] = floor_p50;
  // Dividing by the floor expresses each median as a multiple of what merely spawning a process
  // costs on this machine, which compares better between machines than milliseconds do.
  state.counters["mcp_true_ratio_p50"] = mcp_p50 / floor_p50;
  state.counters["validate_true_ratio_p50"] = val_p50 / floor_p50;
  state.counters["help_true_ratio_p50"] = help_p50 / floor_p50;
}
// One iteration is enough, since it already holds kStarts samples of each program; further ones
// would only add to the same vectors.
BENCHMARK(ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends one request at a time and waits for its reply, so the total is the sum of the single
// latencies and not a measure of throughput with requests queued up. The same question is then put
// to the store directly, and the difference is what the pipes, the JSON and the server's handling
// add.
void QueryGuidanceRoundTrips(benchmark::State& state) {
  auto& l = ledger();
  // Doubled braces come out of fmt as single ones; only the {} inside event_id is filled in. The
  // line feed at the end is what makes the server serve the request.
  const std::string request =
      fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{{\"name\":\"query_guidance\","
                  "\"arguments\":{{\"event_id\":\"{}\"}}}}}}\n",
                  kEventId);
  double mcp_ms = 0, direct_ms = 0;
  for (auto _ : state) {
    Child c(dadid::testing::bin_path("daziv-ivozer"), {"mcp", "--config", l.config}, l.home);
    c.send(request);  // warm: the first call opens the connection
    (void)c.line();
    auto t0 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      c.send(request);
      if (c.line().find("g-bench-2") == std::string::npos) state.SkipWithError("unexpected reply");
    }
    mcp_ms = ms_since(t0);
    // Ends the server's input, but the process is reaped only when c goes out of scope, after the
    // direct reads.
    c.close_input();

    // The direct side gets a new pool and one read that is not timed, matching the warm-up call
    // the server was given.
    auto pool = store::open_ledger(l.dir / "ledger.sqlite");
    if (!pool) state.SkipWithError("ledger");
    const store::GuidanceStore guidance(*pool);
    (void)guidance.list_for_event(kEventId);
    t0 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto cards = guidance.list_for_event(kEventId);
      if (!cards || cards->size() != 3) state.SkipWithError("direct read failed");
      // Keeps the compiler from dropping the cards as unused.
      benchmark::DoNotOptimize(cards);
    }
    direct_ms = ms_since(t0);
  }
  state.counters["mcp_total_ms"] = mcp_ms;
  state.counters["direct_total_ms"] = direct_ms;
  // Total milliseconds times 1000, over the number of calls: 500 ms for 10,000 calls is 50 µs
  // each.
  state.counters["mcp_us_per_call"] = mcp_ms * 1000 / kRoundTrips;
  state.counters["direct_us_per_call"] = direct_ms * 1000 / kRoundTrips;
  state.counters["ratio"] = mcp_ms / direct_ms;
}
BENCHMARK(QueryGuidanceRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
