// One Git sensor poll over 1,000 new commits against the raw baseline of
// `git log --name-only -n 1000` on the same repository, in the same run, so
// the ratio holds on a noisy machine.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/sensor/git_sensor.hpp"

namespace {

using dadid::daemon::sensor::GitSensor;

constexpr int kCommits = 1000;

// 1,000 commits, each touching three files in nested folders, built in one
// fast-import process.
struct Fixture {
  dadid::testing::TempDir tmp;
  Fixture() {
    auto init = dadid::testing::run_program("/usr/bin/git", {"init", "-q", "-b", "main", tmp.path().string()});
    if (init.exit_code != 0) throw std::runtime_error(init.err);
    std::string stream;
    for (int i = 0; i < kCommits; ++i) {
      const std::string msg = fmt::format("change {}\n\nbody of change {}\n", i, i);
      stream += fmt::format("commit refs/heads/main\ncommitter t <t@example.com> {} +0000\ndata {}\n{}\n",
                            1'700'000'000 + i, msg.size(), msg);
      for (int f = 0; f < 3; ++f) {
        const std::string content = fmt::format("line {} of {}\n", i, f);
        stream += fmt::format("M 100644 inline src/mod{}/sub{}/file{}.rs\ndata {}\n{}\n", (i + f) % 20, f, i % 40,
                              content.size(), content);
      }
    }
    // The heap pad keeps glibc from trimming and regrowing its heap on every
    // object, which makes the import slow.
    auto r = dadid::testing::run_program("/usr/bin/git", {"-C", tmp.path().string(), "fast-import", "--quiet"},
                                         {{"MALLOC_TOP_PAD_", "67108864"}}, stream);
    if (r.exit_code != 0) throw std::runtime_error(r.err);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PollLimited1000(benchmark::State& state) {
  auto sensor = GitSensor::create(fixture().tmp.path(), "bench").value();
  for (auto _ : state) {
    auto out = sensor.poll_limited(std::nullopt, 1000);
    if (!out || out->events.size() != kCommits) {
      state.SkipWithError("poll failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PollLimited1000)->Unit(benchmark::kMillisecond);

void BM_GitLogNameOnly1000(benchmark::State& state) {
  const std::string dir = fixture().tmp.path().string();
  for (auto _ : state) {
    auto r = dadid::testing::run_program("/usr/bin/git", {"-C", dir, "log", "--name-only", "-n", "1000"});
    if (r.exit_code != 0) {
      state.SkipWithError("git log failed");
      return;
    }
    benchmark::DoNotOptimize(r.out);
  }
}
BENCHMARK(BM_GitLogNameOnly1000)->Unit(benchmark::kMillisecond);

}  // namespace
