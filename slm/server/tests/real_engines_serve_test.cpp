// `qx-slm serve` with the real engines on the tiny generated models, with
// and without --cpu: readiness after the load, the load-duration metric,
// chat and streamed chat through curl, and embeddings, each answer checked
// against the same engines run in this process.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "slm/core/thinking.hpp"
#include "slm/server/tests/tiny_hub.hpp"

using dadid::testing::BackgroundProcess;
using dadid::testing::bin_path;
using dadid::testing::raw_http;
using dadid::testing::run_program;
using qx_slm::testing::TinyHub;
using Stream = dadid::testing::BackgroundProcess::Stream;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

struct Reply {
  int status = 0;
  std::string body;
};

// curl's body, then its status code on a line of its own.
Reply curl(std::uint16_t port, const std::string& path, const std::string& json_body = {}) {
  std::vector<std::string> args{"-sS", "-N", "-w", "\n%{http_code}"};
  if (!json_body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto r = run_program("/usr/bin/curl", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

double metric(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + name.size() + 1));
    at += name.size();
  }
  ADD_FAILURE() << name << " not in\n" << text;
  return -1;
}

std::vector<float> floats(const nlohmann::json& a) {
  std::vector<float> v;
  for (const auto& x : a) v.push_back(x.get<float>());
  return v;
}

}  // namespace

TEST(ServeRealEngines, LoadsThenAnswersChatStreamAndEmbeddings) {
  TinyHub hub;
  for (const bool cpu : {true, false}) {
    SCOPED_TRACE(cpu ? "--cpu" : "without --cpu");
    const auto port = dadid::testing::closed_loopback_port();
    std::vector<std::string> args{"serve",          "--qwen-revision", TinyHub::qwen_revision(),
                                  "--nomic-revision", TinyHub::nomic_revision(), "--port",
                                  std::to_string(port)};
    if (cpu) args.push_back("--cpu");
    BackgroundProcess p(bin_path("qx-slm"), args, hub.env());
    ASSERT_TRUE(p.wait_for_line(Stream::kOut, "models loaded in", kWait)) << [&] {
      std::string all;
      for (const auto& l : p.lines(Stream::kOut)) all += l + "\n";
      for (const auto& l : p.lines(Stream::kErr)) all += l + "\n";
      return all;
    }();

    const auto ready = curl(port, "/ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, R"({"status":"ok","models":{"qwen":"loaded","nomic":"loaded"}})");
    EXPECT_GT(metric(curl(port, "/metrics").body, "qx_slm_model_load_duration_ms"), 0);

    // Chat: the ChatML prompt of one user message, greedy.
    auto qwen = hub.load_qwen(cpu);
    qx_slm::GenerateParams params;
    params.sample_len = 6;
    auto expected = qwen.generate("<|im_start|>user\nhi /no_think<|im_end|>\n<|im_start|>assistant\n", params);
    ASSERT_TRUE(expected) << expected.error().report();
    const auto chat = curl(port, "/v1/chat/completions",
                           R"({"model":"qwen3-0.6b","max_tokens":6,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    const auto c = nlohmann::json::parse(chat.body);
    EXPECT_EQ(c["object"], "chat.completion");
    EXPECT_EQ(c["model"], "qwen3-0.6b");
    EXPECT_EQ(c["choices"][0]["message"]["content"], qx_slm::strip_thinking(expected->text));
    EXPECT_EQ(c["usage"]["prompt_tokens"], expected->prompt_tokens);
    EXPECT_EQ(c["usage"]["completion_tokens"], expected->generated_tokens);

    // The same request streamed: chunks of the same text, then [DONE].
    const auto stream = curl(
        port, "/v1/chat/completions",
        R"({"model":"default","stream":true,"max_tokens":6,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(stream.status, 200) << stream.body;
    std::string streamed;
    std::size_t events = 0;
    bool done = false;
    std::size_t at = 0;
    while (at < stream.body.size()) {
      auto end = stream.body.find("\n\n", at);
      if (end == std::string::npos) end = stream.body.size();
      const std::string event = stream.body.substr(at, end - at);
      at = end + 2;
      if (!event.starts_with("data: ")) continue;  // keep-alive comments
      const std::string data = event.substr(6);
      ASSERT_FALSE(done) << "data after [DONE]: " << data;
      if (data == "[DONE]") {
        done = true;
        continue;
      }
      const auto chunk = nlohmann::json::parse(data);
      EXPECT_EQ(chunk["object"], "chat.completion.chunk");
      ++events;
      const auto& delta = chunk["choices"][0]["delta"];
      if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
    }
    EXPECT_TRUE(done) << stream.body;
    EXPECT_GE(events, 1u);
    EXPECT_EQ(qx_slm::strip_thinking(streamed), qx_slm::strip_thinking(expected->text));

    // Embeddings: unit length, the engine's own vectors, prefixes by model.
    const auto nomic = hub.load_nomic(cpu);
    for (const auto& [model, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"nomic-embed-text", ""}, {"nomic-embed-text-query", "search_query: "}}) {
      const auto e = curl(port, "/v1/embeddings",
                          R"({"model":")" + model + R"(","input":["hello world","the cat sat on a mat"]})");
      ASSERT_EQ(e.status, 200) << e.body;
      const auto list = nlohmann::json::parse(e.body);
      ASSERT_EQ(list["data"].size(), 2u);
      const std::vector<std::string> texts{prefix + "hello world", prefix + "the cat sat on a mat"};
      auto want = nomic.embed(texts);
      ASSERT_TRUE(want);
      for (std::size_t i = 0; i < 2; ++i) {
        const auto v = floats(list["data"][i]["embedding"]);
        ASSERT_EQ(v.size(), 48u);
        double norm = 0;
        for (const float x : v) norm += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << model << " " << i;
        EXPECT_EQ(v, (*want)[i]) << model << " " << i;
      }
    }

    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(kWait), 0);
  }
}
