// Wall time of one Claude Code hook run per event, Node's start included:
// a PostToolUse of a Bash command (a tool call and a command result posted
// to the built `serve` on a temp HOME, each run a new tool use), against
// `node -e 0` in the same run, 50 runs each, interleaved.
//
// Counters: median and p90 in milliseconds, and the ratio of the medians.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/http/tests/daemon_process.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 50;

// The steady clock does not jump when the system time is set, so a sample cannot come out negative
// or inflated by a clock change.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Searches PATH from left to right and returns the first executable entry named node, or an empty
// string when there is none. It runs once before the timed loop, so both kinds of run start the
// same binary.
std::string node_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void HookWallTime(benchmark::State& state) {
  const std::string node = node_path();
  if (node.empty()) {
    state.SkipWithError("node is not installed: run scripts/install-deps.sh");
    return;
  }
  ::setenv("DADID_BIN_DIR", DADID_BIN_DIR, 0);
  dadid::testing::TempDir dir;
  const auto root = dir / "work" / "app";
  dadid::testing::make_repo_with_one_commit(root);
  // Declared after the temp folder, so it is destroyed first, while the folder it works in still
  // exists.
  dadid::daemon::http::testfix::DaemonProcess daemon(dir.path(), "");
  const std::string hook = std::string(DADID_SOURCE_DIR) + "/hooks/claude-code/hook.js";
  const std::map<std::string, std::string> env = {
      {"HOME", (dir / "home").string()},
      {"DADID_CONFIG", (dir / "config.toml").string()},
      {"DADID_BIND_ADDR", "127.0.0.1:" + std::to_string(daemon.port())},
      {"VUDIRI_DADID_SPOOL", (dir / "spool").string()},
  };
  // The number goes into tool_use_id. Repeating one input would send the same event again, and the
  // daemon would not be storing a new row in each run.
  const auto input = [&](int i) {
    return R"({"session_id":"bench-session","transcript_path":"","cwd":")" + root.string() +
           R"(","permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Bash",)"
           R"("tool_input":{"command":"ls -la"},"tool_response":{"stdout":"total 0\n","stderr":"",)"
           R"("interrupted":false,"isImage":false},"tool_use_id":"toolu_bench_)" +
           std::to_string(i) + R"("})";
  };

  std::vector<double> hook_ms, node_ms;
  int run = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i, ++run) {
      // The bare run and the hook run alternate, so a slow spell of the machine weighs on both
      // medians and not just on one.
      auto t0 = Clock::now();
      const auto bare = dadid::testing::run_program(node, {"-e", "0"});
      node_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      const auto r = dadid::testing::run_program(node, {hook}, env, input(run));
      hook_ms.push_back(ms_since(t0));
      // The hook prints nothing for this event, so output counts as a failure just as a non-zero
      // exit does.
      if (bare.exit_code != 0 || r.exit_code != 0 || !r.out.empty()) state.SkipWithError("a run failed");
    }
  }
  // The hook exits with 0 even when the daemon cannot be reached and it writes a spool file
  // instead. Without this check the timings could describe that path and not a delivered post.
  if (fs::exists(dir / "spool") && !fs::is_empty(dir / "spool")) state.SkipWithError("events were spooled");
  const double hook_p50 = dadid::testing::percentile(hook_ms, 0.5);
  const double hook_p90 = dadid::testing::percentile(hook_ms, 0.9);
  const double node_p50 = dadid::testing::percentile(node_ms, 0.5);
  const double node_p90 = dadid::testing::percentile(node_ms, 0.9);
  state.counters["hook_p50_ms"] = hook_p50;
  state.counters["hook_p90_ms"] = hook_p90;
  state.counters["node_p50_ms"] = node_p50;
  state.counters["node_p90_ms"] = node_p90;
  // A hook median of 60 ms against 40 ms for bare Node gives 1.5; a zero median reports 0 and
  // avoids the division.
  state.counters["ratio_p50"] = node_p50 > 0 ? hook_p50 / node_p50 : 0;
}
// One iteration is enough because the body loops and collects its own samples. Real time is used
// since the work happens in child processes, outside this thread's CPU time.
BENCHMARK(HookWallTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
