// Downloads and cache inspection against raw baselines in the same run:
//   - a 256 MiB blob through the hub client (HEAD, redirect, Range-capable
//     GET, 256 KiB writes, SHA-256 check, rename, link) against `curl -o` of
//     the same CDN URL;
//   - missing_files on a 200-shard cache against a plain stat loop.
// The "ratio" counter is ours over the baseline.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../tests/mock_hub.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/hub/api.hpp"
#include "slm/hub/client.hpp"
#include "slm/hub/names.hpp"
#include "slm/hub/safetensors.hpp"

namespace fs = std::filesystem;
using namespace qx_slm::hub;
using qx_slm::hub::testing::MockHub;
using qx_slm::hub::testing::MockRepo;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round runs both transfers back to back under the same conditions. Wiping the cache and
// building the HubApi stay outside the clock, and the wipe keeps a blob from the last round from
// being reused instead of transferred.
void BM_Download256MiB(benchmark::State& state) {
  const std::size_t size = 256u * 1024 * 1024;
  MockHub hub;
  MockRepo repo{std::string(40, 'a'), {}};
  repo.files["model.safetensors"] = {qx_slm::hub::testing::generated(size, 7), true};
  const std::string etag = repo.files["model.safetensors"].etag();
  hub.add("bench/model", repo);
  const std::string cdn_url = hub.cdn_url() + "/blobs/" + etag;
  dadid::testing::TempDir dir;
  double ours = 0, curl = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "hub");
    HubApi api(HubCache(dir / "hub"), hub.endpoint(), std::nullopt);
    auto t0 = std::chrono::steady_clock::now();
    auto path = api.download(ModelRef{"bench/model", std::string(40, 'a')}, "model.safetensors", nullptr);
    ours += seconds_since(t0);
    if (!path) {
      state.SkipWithError(path.error().report().c_str());
      return;
    }
    t0 = std::chrono::steady_clock::now();
    // With -f curl exits non-zero on an HTTP error instead of saving the error page, and the size
    // check catches a body that is not the full 268435456 bytes.
    auto r = dadid::testing::run_program("/usr/bin/curl", {"-s", "-f", "-o", (dir / "curl.bin").string(), cdn_url});
    curl += seconds_since(t0);
    if (r.exit_code != 0 || fs::file_size(dir / "curl.bin") != size) {
      state.SkipWithError("curl -o failed");
      return;
    }
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl / static_cast<double>(state.iterations());
  // Both totals cover the same rounds, so the iteration count cancels out; 1.2 would mean the hub
  // client took 20% longer than curl.
  state.counters["ratio"] = ours / curl;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Builds a complete cache by hand, then times missing_files on it. Blobs are named after their
// files rather than a content tag, which is enough because the lookup only asks whether the link
// leads to a regular file.
void BM_MissingFiles200Shards(benchmark::State& state) {
  dadid::testing::TempDir dir;
  const ModelSpec spec = DEFAULT_MODELS[1];
  const fs::path repo = dir / "hub" / repo_folder_name(spec.id);
  const fs::path snap = repo / "snapshots" / std::string(spec.revision);
  fs::create_directories(snap);
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  // The lookup needs a valid commit in the ref, and the pinned revision is itself one. The
  // temporary stream closes at the end of the statement, so the text is written out before
  // anything reads it.
  std::ofstream(repo / "refs" / std::string(spec.revision)) << spec.revision;
  std::vector<fs::path> paths;
  std::string index = R"({"weight_map":{)";
  auto put = [&](const std::string& name) {
    std::ofstream(repo / "blobs" / name) << "x";
    fs::create_symlink("../../blobs/" + name, snap / name);
    paths.push_back(snap / name);
  };
  put("config.json");
  put("tokenizer.json");
  for (int i = 0; i < 200; ++i) {
    const std::string shard = "model-" + std::to_string(i) + "-of-200.safetensors";
    put(shard);
    // Yields "t0":"model-0-of-200.safetensors" and so on, with a comma before each entry but the
    // first.
    index += (i ? "," : "") + std::string("\"t") + std::to_string(i) + "\":\"" + shard + "\"";
  }
  index += "}}";
  std::ofstream(repo / "blobs" / "index") << index;
  fs::create_symlink("../../blobs/index", snap / "model.safetensors.index.json");
  ::setenv("HF_HOME", dir.path().c_str(), 1);
  // The cache root is read from HF_HOME during create, so this has to follow the setenv; the root
  // is then the hub folder filled above.
  auto client = HubClient::create(ProgressMode::Quiet);
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  double ours = 0, plain = 0, index_parse = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto missing = client->missing_files(spec);
    ours += seconds_since(t0);
    if (!missing.empty()) {
      state.SkipWithError("cache incomplete");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    int found = 0;
    struct stat st{};
    // stat follows links, as the real lookup does. 202 paths plus the index make 203 calls per
    // round.
    for (const auto& p : paths) found += ::stat(p.c_str(), &st) == 0;
    found += ::stat((snap / "model.safetensors.index.json").c_str(), &st) == 0;
    plain += seconds_since(t0);
    benchmark::DoNotOptimize(found);
    t0 = std::chrono::steady_clock::now();
    // Parsing is timed apart because missing_files does it too and the stat loop does not.
    auto names = safetensors::filenames_from_index(snap / "model.safetensors.index.json");
    index_parse += seconds_since(t0);
    benchmark::DoNotOptimize(names);
  }
  state.counters["index_us"] = index_parse * 1e6 / static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours * 1e6 / static_cast<double>(state.iterations());
  state.counters["stat_us"] = plain * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_MissingFiles200Shards)->Unit(benchmark::kMicrosecond);

}  // namespace
