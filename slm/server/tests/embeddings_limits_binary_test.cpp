// `qx-slm serve` on the tiny generated models against embeddings requests
// too large for one turn of the engine: the caps on the texts and tokens of
// one request, and a small request answered between the batches of a large
// one, whose answer stays that of the engine on its batches.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "slm/server/tests/serve_test_support.hpp"
#include "slm/server/tests/tiny_hub.hpp"

namespace {

using dadid::testing::BackgroundProcess;
using dadid::testing::RawResponse;
using qx_slm::testing::TinyHub;
using Stream = dadid::testing::BackgroundProcess::Stream;

constexpr auto kLimitsWait = std::chrono::seconds(30);

using qx_slm::testing::all_lines;

// A loaded server on `hub`, listening.
struct LimitsServed {
  explicit LimitsServed(const TinyHub& hub)
      : port(dadid::testing::closed_loopback_port()),
        p(dadid::testing::bin_path("qx-slm"),
          {"serve", "--cpu", "--qwen-revision", TinyHub::qwen_revision(), "--nomic-revision", TinyHub::nomic_revision(),
           "--port", std::to_string(port)},
          hub.env()) {
    loaded = p.wait_for_line(Stream::kOut, "models loaded in", kLimitsWait).has_value();
    const auto until = std::chrono::steady_clock::now() + kLimitsWait;
    while (loaded && all_lines(p).find("\"listening on http://") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) loaded = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~LimitsServed() {
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(kLimitsWait), 0);
  }
  std::uint16_t port;
  BackgroundProcess p;
  bool loaded = false;
};

std::string embeddings_request(const nlohmann::json& input) {
  const std::string body = nlohmann::json{{"model", "nomic-embed-text"}, {"input", input}}.dump();
  return "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

RawResponse limits_embed(std::uint16_t port, const nlohmann::json& input, std::chrono::seconds timeout = kLimitsWait) {
  dadid::testing::RawHttpConnection c(port);
  EXPECT_TRUE(c.send(embeddings_request(input)));
  return c.read_response(false, timeout);
}

// `n` words of the tiny vocabulary, from word `from` of the pattern on:
// n + 2 tokens with the two markers.
std::string words(std::size_t n, std::size_t from = 0) {
  static const std::vector<std::string> vocab{"the", "cat", "sat", "on", "a", "mat", "dog", "ran", "far", "hello"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += vocab[(from + i) % vocab.size()];
  }
  return out;
}

using qx_slm::testing::floats;

// The start of a body that may hold thousands of vectors.
std::string head(const std::string& body) { return body.substr(0, 300); }

void expect_refused(const RawResponse& r, const std::string& message, const std::string& what) {
  ASSERT_EQ(r.status, 400) << what << ": " << head(r.body);
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("error")) << what << ": " << head(r.body);
  EXPECT_EQ(j["error"]["type"], "invalid_request_error") << what;
  EXPECT_EQ(j["error"]["message"], message) << what;
}

}  // namespace

// On an encoder of 16 positions one request takes 32 x 16 = 512 tokens in
// all. Each refusal names its limit; the requests just inside the limits are
// answered, with a vector per text.
TEST(EmbeddingsLimitsBinary, TextsAndTokensPastTheRequestLimitsAreRefusedNamingThem) {
  TinyHub hub([](const TinyHub& h) {
    const auto config = h.nomic_dir() / "config.json";
    auto c = nlohmann::json::parse(dadid::testing::read_file(config));
    c["n_positions"] = 16;
    dadid::testing::write_file(config, c.dump());
  });
  LimitsServed s(hub);
  ASSERT_TRUE(s.loaded) << all_lines(s.p);

  const auto texts = [](std::size_t n, std::size_t tokens) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(words(tokens - 2, i));
    return v;
  };
  struct Case {
    std::string what;
    nlohmann::json input;
    std::string refusal;  // empty: answered
  };
  auto one_too_long = texts(40, 8);
  one_too_long[35] = words(40);
  const Case cases[] = {
      {"2,049 texts", std::vector<std::string>(2049, "a"),
       "the input has 2049 texts, more than the limit of 2048 per request"},
      {"65 texts of 8 tokens", texts(65, 8), "the input has 520 tokens in all, more than the limit of 512 per request"},
      {"40 texts of 16 tokens", texts(40, 16), "the input has 640 tokens in all, more than the limit of 512 per request"},
      {"text 35 of 40 past the positions", one_too_long, "input 35 has 42 tokens, more than the model's limit of 16"},
      {"64 texts of 8 tokens", texts(64, 8), ""},
      {"32 texts of 16 tokens", texts(32, 16), ""},
  };
  for (const auto& c : cases) {
    const auto r = limits_embed(s.port, c.input);
    if (!c.refusal.empty()) {
      expect_refused(r, c.refusal, c.what);
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.what << ": " << head(r.body);
    EXPECT_EQ(nlohmann::json::parse(r.body)["data"].size(), c.input.size()) << c.what;
  }
}

namespace {

// Waits until `port` has an admitted request: one at work on its texts.
void await_admission(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kLimitsWait;
  for (;;) {
    const auto m = dadid::testing::raw_http(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
    if (m.find("\nqx_slm_inference_in_flight 1\n") != std::string::npos) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << m;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// A request of the most texts allowed is worked a batch per turn of the
// engine: "hello", sent while it runs, is answered first, and both answers
// hold the vectors the engine gives for the same batches. Then the proof
// that "hello" did not wait for the end: a shutdown sent once it is answered
// still finds the large request at work, which stops with 503 (a request
// whose work is done is answered 200).
TEST(EmbeddingsLimitsBinary, ASmallRequestIsAnsweredBetweenTheBatchesOfALargeOne) {
  TinyHub hub;
  LimitsServed s(hub);
  ASSERT_TRUE(s.loaded) << all_lines(s.p);

  std::vector<std::string> large;
  for (std::size_t i = 0; i < 2048; ++i) large.push_back(words(8 + i % 23, i));
  std::atomic<int> finished{0};
  int large_place = 0, small_place = 0;
  auto large_reply = std::async(std::launch::async, [&] {
    auto r = limits_embed(s.port, large, std::chrono::seconds(300));
    large_place = ++finished;
    return r;
  });
  await_admission(s.port);
  const auto small = limits_embed(s.port, "hello", std::chrono::seconds(300));
  small_place = ++finished;
  const auto big = large_reply.get();
  ASSERT_EQ(small.status, 200) << head(small.body);
  ASSERT_EQ(big.status, 200) << head(big.body);
  EXPECT_EQ(small_place, 1);
  EXPECT_EQ(large_place, 2);

  const auto nomic = hub.load_nomic(true);
  const std::vector<std::string> hello{"hello"};
  EXPECT_EQ(floats(nlohmann::json::parse(small.body)["data"][0]["embedding"]), nomic.embed(hello).value()[0]);
  const auto data = nlohmann::json::parse(big.body)["data"];
  ASSERT_EQ(data.size(), large.size());
  for (std::size_t at = 0; at < large.size(); at += 32) {
    const auto want = nomic.embed(std::span(large).subspan(at, 32));
    ASSERT_TRUE(want) << want.error().report();
    for (std::size_t i = 0; i < 32; ++i) {
      ASSERT_EQ(data[at + i]["index"], at + i);
      ASSERT_EQ(floats(data[at + i]["embedding"]), (*want)[i]) << "text " << at + i;
    }
  }

  auto cut_short = std::async(std::launch::async, [&] { return limits_embed(s.port, large, std::chrono::seconds(300)); });
  await_admission(s.port);
  EXPECT_EQ(limits_embed(s.port, "hello", std::chrono::seconds(300)).status, 200);
  s.p.send_signal(SIGTERM);
  const auto stopped = cut_short.get();
  EXPECT_EQ(stopped.status, 503) << "the large request was done before the small one was answered: " << head(stopped.body);
  EXPECT_NE(stopped.body.find("server is shutting down"), std::string::npos) << head(stopped.body);
  EXPECT_EQ(s.p.wait(kLimitsWait), 0);
}
