// `serve` from exec to "http server listening" against `validate-config` on
// the same configuration and ledger, both as whole processes in the same
// run: the ratio is what the daemon's start-up adds over reading the
// configuration (ledger open, key store, state, listener).
//
// `StartToExitAgainstTrue`: `daziv-ivozer --help`, `validate-config` and
// `qx-slm --help` from exec to exit, interleaved with `/bin/true` (the floor:
// exec and exit of the smallest program) in the same run; medians and each
// command's ratio to the floor.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void die(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

// The programs sit in bin/ beside this bench's own bench/ folder.
std::string daemon_binary() {
  if (const char* dir = std::getenv("DADID_BIN_DIR")) return std::string(dir) + "/daziv-ivozer";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "daziv-ivozer").string();
}

struct Fixture {
  dadid::testing::TempDir dir;
  fs::path config = dir / "config.toml";
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}, {"HOME", (dir / "home").string()}};

  std::string rest = "bearer_token = \"tok\"\nledger_path = \"" + (dir / "data" / "ledger.db").string() + "\"\n";

  Fixture() {
    write(dadid::testing::closed_loopback_port());
    // Migrate the ledger and create the artifact key once, outside the runs.
    stop(dadid::testing::ServeProcess(config, rest, dir / "home"));
  }

  // A fresh port for each start: another process may have taken the last one.
  void write(std::uint16_t port) const { dadid::testing::write_file(config, dadid::testing::bind_line(port) + rest); }

  static void stop(dadid::testing::ServeProcess&& serve) {
    serve.process().send_signal(SIGTERM);
    if (serve.process().wait(30s) != 0) die("serve did not stop cleanly");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ServeToListening(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The port pick stays in the timed span (one bind and close); writing
    // the file does not. A retry on a taken port would show as an outlier.
    dadid::testing::ServeProcess serve(
        f.config,
        [&](std::uint16_t port) {
          state.PauseTiming();
          f.write(port);
          state.ResumeTiming();
        },
        f.dir / "home");
    state.PauseTiming();
    Fixture::stop(std::move(serve));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServeToListening)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ValidateConfig(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = dadid::testing::run_program(daemon_binary(), {"validate-config", "--config", f.config.string()}, f.env);
    if (r.exit_code != 0) die("validate-config failed: " + r.err);
  }
}
BENCHMARK(BM_ValidateConfig)->Unit(benchmark::kMillisecond)->Iterations(20);

// The built program `name` beside the daemon.
std::string sibling_binary(const std::string& name) {
  return (fs::path(daemon_binary()).parent_path() / name).string();
}

// Exec to exit of `argv` in milliseconds, its output to /dev/null; aborts
// unless it exits 0.
double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env_text) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) die("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " " + argv.back() + " did not exit 0");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void StartToExitAgainstTrue(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::string> env_text{"NO_COLOR=1", "HOME=" + f.env.at("HOME")};
  struct Command {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> ms;
  };
  std::vector<Command> commands{
      {"true", {"/bin/true"}, {}},
      {"help", {daemon_binary(), "--help"}, {}},
      {"validate", {daemon_binary(), "validate-config", "--config", f.config.string()}, {}},
  };
  if (fs::exists(sibling_binary("qx-slm"))) commands.push_back({"slm_help", {sibling_binary("qx-slm"), "--help"}, {}});
  for (auto& c : commands) run_ms(c.argv, env_text);  // page cache warm
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      for (auto& c : commands) c.ms.push_back(run_ms(c.argv, env_text));
    }
  }
  const double floor = dadid::testing::percentile(commands[0].ms, 0.5);
  state.counters["true_p50_ms"] = floor;
  for (auto& c : commands) {
    if (c.name == "true") continue;
    const double p50 = dadid::testing::percentile(c.ms, 0.5);
    state.counters[c.name + "_p50_ms"] = p50;
    state.counters[c.name + "_ratio"] = p50 / floor;
  }
}
BENCHMARK(StartToExitAgainstTrue)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
