// `serve` from exec to "http server listening" against `validate-config` on
// the same configuration and ledger, both as whole processes in the same
// run: the ratio is what the daemon's start-up adds over reading the
// configuration (ledger open, key store, state, listener).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/run.hpp"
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

  Fixture() {
    dadid::testing::write_file(config, "bearer_token = \"tok\"\nbind_addr = \"127.0.0.1:0\"\nledger_path = \"" +
                                           (dir / "data" / "ledger.db").string() + "\"\n");
    // Migrate the ledger and create the artifact key once, outside the runs.
    serve_until_listening();
  }

  void serve_until_listening() {
    dadid::testing::BackgroundProcess proc(daemon_binary(), {"serve", "--config", config.string()}, env);
    if (!proc.wait_for_line(dadid::testing::BackgroundProcess::Stream::kErr, "http server listening", 30s)) {
      die("serve did not start");
    }
    proc.send_signal(SIGTERM);
    if (proc.wait(30s) != 0) die("serve did not stop cleanly");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ServeToListening(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    dadid::testing::BackgroundProcess proc(daemon_binary(), {"serve", "--config", f.config.string()}, f.env);
    if (!proc.wait_for_line(dadid::testing::BackgroundProcess::Stream::kErr, "http server listening", 30s)) {
      die("serve did not start");
    }
    state.PauseTiming();
    proc.send_signal(SIGTERM);
    if (proc.wait(30s) != 0) die("serve did not stop cleanly");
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

}  // namespace
