// Real inference through the whole server against the same engine called in
// this process: the tiny generated Qwen3 model (numpy, written at start into
// a temp hub cache at the pinned revision), greedy, 32 new tokens from a
// one-message chat prompt. Each iteration sends one non-streamed chat
// completion over a keep-alive loopback connection and runs the same
// generation in-process, so both see the same machine state; it reports
// http_tok_s, engine_tok_s and ratio = http_tok_s / engine_tok_s (the share
// of the engine's speed a client gets through HTTP). The log runs at its
// default filter into a discarding sink, so its rendering cost counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/server/engine_adapters.hpp"
#include "slm/server/log.hpp"
#include "slm/server/serve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qx_slm;

constexpr std::size_t kTokens = 32;
const std::string kPrompt = "<|im_start|>user\nhi /no_think<|im_end|>\n<|im_start|>assistant\n";

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The tiny models in a hub cache at the pinned revisions; HF_HOME and a
// closed HF_ENDPOINT set for this process.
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
  auto config = nlohmann::json::parse(dadid::testing::read_file(qwen / "config.json"));
  config["max_position_embeddings"] = 4096;
  dadid::testing::write_file(qwen / "config.json", config.dump());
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
  ::setenv("HF_HOME", (root / "hf").c_str(), 1);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port());
  ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
}

server::Args serve_args() {
  server::Args a;
  a.port = 0;
  a.cpu = true;
  a.qwen_revision = std::string(hub::DEFAULT_MODELS[0].revision);
  a.nomic_revision = std::string(hub::DEFAULT_MODELS[1].revision);
  return a;
}

void BM_ChatHttpVsInProcess(benchmark::State& state) {
  dadid::testing::TempDir dir;
  place_tiny_models(dir.path());
  server::log::install(server::log::Filter::fallback());
  server::log::set_output([](std::string_view) {});

  std::promise<std::pair<std::uint16_t, std::function<void()>>> bound;
  std::thread server_thread([&] {
    server::ServeHooks hooks;
    hooks.handle_signals = false;
    hooks.on_bound = [&](std::uint16_t port, std::function<void()> stop) { bound.set_value({port, std::move(stop)}); };
    auto r = server::serve(serve_args(), std::move(hooks));
    if (!r) std::fprintf(stderr, "serve: %s\n", r.error().report().c_str());
  });
  auto [port, stop] = bound.get_future().get();
  for (int i = 0;; ++i) {
    if (dadid::testing::raw_http(port, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status == 200) break;
    check(i < 3000, "the models did not load");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto engine = server::load_chat_engine(serve_args(), std::nullopt);
  check(engine.has_value(), "in-process load");
  GenerateParams params;
  params.sample_len = kTokens;

  const std::string body = R"({"model":"qwen3-0.6b","max_tokens":)" + std::to_string(kTokens) +
                           R"(,"messages":[{"role":"user","content":"hi"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  dadid::testing::RawHttpConnection conn(port);
  double http_seconds = 0, engine_seconds = 0;
  std::uint64_t http_tokens = 0, engine_tokens = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    check(conn.send(request), "send");
    const auto reply = conn.read_response();
    auto t1 = std::chrono::steady_clock::now();
    check(reply.status == 200, "chat answered " + std::to_string(reply.status) + ": " + reply.body);
    http_seconds += std::chrono::duration<double>(t1 - t0).count();
    http_tokens += nlohmann::json::parse(reply.body)["usage"]["completion_tokens"].get<std::uint64_t>();

    t0 = std::chrono::steady_clock::now();
    auto out = (*engine)->generate(kPrompt, params);
    t1 = std::chrono::steady_clock::now();
    check(out.has_value(), "in-process generation");
    engine_seconds += std::chrono::duration<double>(t1 - t0).count();
    engine_tokens += out->generated_tokens;
  }
  check(http_tokens == engine_tokens, "the server and the engine generated different token counts");
  const double http_tok_s = static_cast<double>(http_tokens) / http_seconds;
  const double engine_tok_s = static_cast<double>(engine_tokens) / engine_seconds;
  state.counters["http_tok_s"] = http_tok_s;
  state.counters["engine_tok_s"] = engine_tok_s;
  state.counters["ratio"] = http_tok_s / engine_tok_s;
  state.counters["tokens_per_request"] = static_cast<double>(http_tokens) / static_cast<double>(state.iterations());

  stop();
  server_thread.join();
  server::log::set_output(nullptr);
}
BENCHMARK(BM_ChatHttpVsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

}  // namespace
