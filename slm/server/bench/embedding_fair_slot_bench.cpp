// How long a one-text embeddings request ("hello") waits behind a large one,
// through the built `qx-slm serve --cpu` on the tiny generated models (numpy,
// written at start into a temp hub cache at the pinned revisions), on
// loopback. Per iteration:
//   - floor: "hello" alone on an idle server;
//   - behind_large: "hello" sent halfway through the largest request the
//     server takes (2,048 texts of 32 tokens, the token limit of the tiny
//     encoder's 2,048 positions): half the time that request took alone
//     (large_alone_ms, once before the iterations) after it was admitted.
//     large_ms is the large request's own time with "hello" beside it, and
//     batch_ms that over its 64 engine batches: a fair slot holds "hello" at
//     most about one batch, a whole-request slot about half of large_ms;
//   - behind_refused: "hello" sent right after the 1 MB body of 200,000
//     texts "a", which is refused (refused_ms: its answer's time).
// Counters: medians in milliseconds, behind_large / floor, and the server's
// RSS (VmRSS) idle after the load, its peak (VmHWM) and 60 s after the last
// request, with the load average at the end.
//
// QX_SLM_BENCH_BINARY names another qx-slm to drive instead (a build from
// before the fair slot, say): one that still takes the 200,000 texts would
// work on them for minutes, so the refused case then runs only when
// QX_SLM_BENCH_REFUSED=1.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/catalog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qx_slm;
using Clock = std::chrono::steady_clock;
using dadid::testing::BackgroundProcess;

constexpr std::size_t kLargeTexts = 2048;
constexpr std::size_t kWordsPerText = 30;  // 32 tokens with the two markers
constexpr std::size_t kRefusedTexts = 200'000;
constexpr auto kAfter = std::chrono::seconds(60);

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The tiny models in a hub cache at the pinned revisions under `root`/hf.
void place_tiny_models(const fs::path& root) {
  const auto script = (fs::path(QX_SLM_ENGINE_FIXTURES) / "tiny_models.py").string();
  const fs::path qwen = root / "qwen", nomic = root / "nomic";
  fs::create_directories(qwen);
  fs::create_directories(nomic);
  for (const auto& args : {std::vector<std::string>{script, "qwen", qwen.string(), "f32", "untied"},
                           std::vector<std::string>{script, "nomic", nomic.string(), "f32"}}) {
    const auto r = dadid::testing::run_program("/usr/bin/python3", args);
    check(r.exit_code == 0, "tiny_models.py failed: " + r.err);
  }
  hub::HubCache cache(root / "hf" / "hub");
  for (const auto& [spec, dir] : {std::pair{hub::DEFAULT_MODELS[0], qwen}, std::pair{hub::DEFAULT_MODELS[1], nomic}}) {
    int n = 0;
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) {
      const std::string etag = std::string(39, 'e') + std::to_string(n++);
      fs::create_directories(cache.blob_path(spec.id, etag).parent_path());
      fs::copy_file(dir / f, cache.blob_path(spec.id, etag));
      check(cache.link_snapshot(spec.id, spec.revision, f, etag).has_value(), "link");
    }
    check(cache.write_ref(spec.id, spec.revision, spec.revision).has_value(), "ref");
  }
}

std::string request(const nlohmann::json& input) {
  const std::string body = nlohmann::json{{"model", "nomic-embed-text"}, {"input", input}}.dump();
  return "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `bytes` on a new connection; the answer's status and milliseconds.
std::pair<int, double> timed(std::uint16_t port, const std::string& bytes) {
  const auto t0 = Clock::now();
  dadid::testing::RawHttpConnection c(port);
  check(c.send(bytes), "send");
  const auto r = c.read_response(false, std::chrono::minutes(30));
  return {r.status, ms_since(t0)};
}

// A field of /proc/<pid>/status, in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

bool in_flight(std::uint16_t port) {
  const auto m = dadid::testing::raw_http(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
  return m.find("\nqx_slm_inference_in_flight 0\n") == std::string::npos;
}

double median(std::vector<double> v) { return dadid::testing::percentile(v, 0.5); }

void BM_HelloBehindALargeEmbeddingsRequest(benchmark::State& state) {
  dadid::testing::TempDir dir;
  place_tiny_models(dir.path());
  const char* other = std::getenv("QX_SLM_BENCH_BINARY");
  const char* refused_env = std::getenv("QX_SLM_BENCH_REFUSED");
  const bool refused_case = other == nullptr || (refused_env != nullptr && std::string_view(refused_env) == "1");
  const auto port = dadid::testing::closed_loopback_port();
  BackgroundProcess server(other != nullptr ? other : dadid::testing::bin_path("qx-slm"),
                           {"serve", "--cpu", "--qwen-revision", std::string(hub::DEFAULT_MODELS[0].revision),
                            "--nomic-revision", std::string(hub::DEFAULT_MODELS[1].revision), "--port",
                            std::to_string(port)},
                           {{"HF_HOME", (dir.path() / "hf").string()},
                            {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port())},
                            {"QX_SLM_ADAPTER_PATH", ""},
                            {"QX_SLM_API_TOKENS", ""},
                            {"SPDLOG_LEVEL", "warn"}});
  for (int i = 0;; ++i) {
    try {
      if (dadid::testing::raw_http(port, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status == 200) break;
    } catch (const std::exception&) {
    }
    check(i < 3000, "the models did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string hello = request("hello");
  std::vector<std::string> texts;
  static const char* vocab[] = {"the", "cat", "sat", "on", "a", "mat", "dog", "ran", "far", "hello"};
  for (std::size_t i = 0; i < kLargeTexts; ++i) {
    std::string t;
    for (std::size_t w = 0; w < kWordsPerText; ++w) t += std::string(w ? " " : "") + vocab[(i + w) % 10];
    texts.push_back(std::move(t));
  }
  const std::string large = request(texts);
  const std::string refused = request(std::vector<std::string>(kRefusedTexts, "a"));
  check(timed(port, hello).first == 200, "hello");  // warm
  const double rss_idle = status_mb(server.pid(), "VmRSS");
  const auto alone = timed(port, large);
  check(alone.first == 200, "the large request alone answered " + std::to_string(alone.first));
  const auto halfway = std::chrono::duration<double, std::milli>(alone.second / 2);

  std::vector<double> floor, behind_large, large_ms, behind_refused, refused_ms;
  for (auto _ : state) {
    const auto alone = timed(port, hello);
    check(alone.first == 200, "hello alone");
    floor.push_back(alone.second);

    auto big = std::async(std::launch::async, [&] { return timed(port, large); });
    while (!in_flight(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(halfway);
    const auto behind = timed(port, hello);
    const auto whole = big.get();
    check(behind.first == 200 && whole.first == 200, "hello behind the large request");
    behind_large.push_back(behind.second);
    large_ms.push_back(whole.second);

    if (refused_case) {
      auto no = std::async(std::launch::async, [&] { return timed(port, refused); });
      const auto after = timed(port, hello);
      const auto answer = no.get();
      check(after.first == 200, "hello behind the refused request");
      behind_refused.push_back(after.second);
      refused_ms.push_back(answer.second);
      state.counters["refused_status"] = answer.first;
    }
  }
  const double rss_peak = status_mb(server.pid(), "VmHWM");
  std::this_thread::sleep_for(kAfter);
  const double rss_after = status_mb(server.pid(), "VmRSS");

  state.counters["floor_ms"] = median(floor);
  state.counters["behind_large_ms"] = median(behind_large);
  state.counters["large_alone_ms"] = alone.second;
  state.counters["large_ms"] = median(large_ms);
  state.counters["batch_ms"] = median(large_ms) / static_cast<double>(kLargeTexts / 32);
  state.counters["ratio"] = median(behind_large) / median(floor);
  if (refused_case) {
    state.counters["behind_refused_ms"] = median(behind_refused);
    state.counters["refused_ms"] = median(refused_ms);
  }
  state.counters["rss_idle_mb"] = rss_idle;
  state.counters["rss_peak_mb"] = rss_peak;
  state.counters["rss_after_60s_mb"] = rss_after;
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  server.send_signal(SIGTERM);
  server.wait(std::chrono::seconds(30));
}
BENCHMARK(BM_HelloBehindALargeEmbeddingsRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
