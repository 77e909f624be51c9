// The two inference routes over real loopback HTTP with the fake engines:
// body extraction, admission order and gauges, the ChatML prompt, the
// generation parameters, the whole chat answer, embeddings, and every
// failure row with its inference-error counting.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "dadid_net/http_server.hpp"
#include "dadid_testing/raw_http.hpp"
#include "slm/server/auth.hpp"
#include "slm/server/body.hpp"
#include "slm/server/chat.hpp"
#include "slm/server/cors.hpp"
#include "slm/server/embedding_route.hpp"
#include "slm/server/metrics.hpp"
#include "slm/server/router.hpp"
#include "slm/server/tests/fake_engines.hpp"

namespace qs = qx_slm::server;
namespace metrics = qx_slm::server::metrics;
using dadid::testing::raw_http;
using dadid::testing::RawResponse;
using qx_slm::testing::FakeChatEngine;
using qx_slm::testing::FakeEmbeddingEngine;
using namespace std::chrono_literals;

namespace {

// Runs the real router and HTTP server on a thread of its own, with fake engines behind them, for
// the life of one test. The test thread talks to it over a socket and steers or inspects the fakes
// through chat() and embed() while requests are being served. The constructor returns with the
// port bound and the serving thread started, and the destructor stops and joins it.
class RouteServer {
 public:
  explicit RouteServer(std::uint64_t max_inference = 4, bool ready = true, FakeChatEngine::Script script = {},
                       bool with_chat = true, std::chrono::milliseconds keep_alive = 15s,
                       std::chrono::milliseconds stall_limit = 60s)
      : state_("qwen3-0.6b", max_inference, {}) {
    // Both limits are set before the server thread exists, so every request sees the values the
    // test asked for.
    state_.set_stream_keep_alive(keep_alive);
    state_.set_stream_stall_limit(stall_limit);
    auto chat = std::make_unique<FakeChatEngine>(std::move(script));
    auto embed = std::make_unique<FakeEmbeddingEngine>();
    // The raw pointers are taken before ownership moves into the state. Moving a unique_ptr leaves
    // the object where it is, so they keep pointing at the fakes the routes use.
    chat_ = chat.get();
    embed_ = embed.get();
    // An empty chat pointer still goes to set_ready, which gives a server that counts as ready but
    // has no chat engine. That is a different failure from loading: "qwen model is not loaded"
    // instead of "models are still loading".
    if (!with_chat) chat.reset(), chat_ = nullptr;
    // With ready false this call is left out, and the routes answer 503 "models are still
    // loading".
    if (ready) state_.set_ready(std::move(chat), std::move(embed));
    router_ = std::make_shared<qs::Router>(qs::RouterConfig{state_, std::nullopt, "127.0.0.1"}, qs::route_table());
    // Port 0 lets the system pick a free port, so servers of different tests cannot collide.
    // port() tells the test which one it got.
    server_ = std::move(*dadid::net::server::HttpServer::bind("127.0.0.1:0", router_, {}));
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~RouteServer() {
    // serve() occupies the thread until the server is stopped, so stop() has to come before
    // join(), or the join would wait forever. The join must happen before the members go, because
    // destroying a joinable std::thread ends the process.
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  FakeChatEngine& chat() { return *chat_; }
  FakeEmbeddingEngine& embed() { return *embed_; }

 private:
  // Declared first and so destroyed last: the router and the server are built on top of it and go
  // before it.
  qs::AppState state_;
  FakeChatEngine* chat_ = nullptr;
  FakeEmbeddingEngine* embed_ = nullptr;
  std::shared_ptr<qs::Router> router_;
  std::unique_ptr<dadid::net::server::HttpServer> server_;
  std::thread thread_;
};

// Sends one request with a Content-Length that matches the body. `extra` must hold whole header
// lines, each with its own \r\n, since the blank line that ends the head follows it directly.
RawResponse post(std::uint16_t port, std::string_view path, std::string_view body, std::string extra = "") {
  return raw_http(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n" + extra + "\r\n" + std::string(body));
}

RawResponse chat(std::uint16_t port, std::string_view body) { return post(port, "/v1/chat/completions", body); }
RawResponse embed(std::uint16_t port, std::string_view body) { return post(port, "/v1/embeddings", body); }

// Remembers the process-wide counters at the moment it is constructed, through its member
// initializers. The counters keep their values from one test to the next, so tests compare
// differences, and the object has to be created before the first request it should cover.
struct Counts {
  std::uint64_t requests = metrics::INFERENCE_REQUESTS_TOTAL.load();
  std::uint64_t errors = metrics::INFERENCE_ERRORS_TOTAL.load();
  std::uint64_t requests_since() const { return metrics::INFERENCE_REQUESTS_TOTAL.load() - requests; }
  std::uint64_t errors_since() const { return metrics::INFERENCE_ERRORS_TOTAL.load() - errors; }
};

// Checks the JSON error shape of a failed request. A `code` of nullopt means the member must be
// absent, not null. The message is compared by its start only, so a caller that wants the whole
// text checks that itself. The ASSERT inside leaves this helper, not the calling test.
void expect_error(const RawResponse& r, int status, std::string_view type, std::optional<std::string> code,
                  std::string_view message_start, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // With exceptions turned off a bad body parses to a discarded value, so the next line reports it
  // together with the body instead of the test ending in a throw.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  const auto& e = j["error"];
  EXPECT_EQ(e["type"], type);
  if (code) {
    EXPECT_EQ(e["code"], *code);
  } else {
    EXPECT_FALSE(e.contains("code")) << r.body;
  }
  EXPECT_EQ(e["message"].get<std::string>().substr(0, message_start.size()), message_start) << r.body;
}

const std::string kHi = R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"Hi"}]})";

// Builds empty arrays inside each other: a depth of 3 gives [[[]]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// A body that does not decode is refused before admission, so neither the request counter nor the
// error counter moves. The table pairs each body with the start of its message; where the rest is
// the JSON parser's own wording, it is left open.
TEST(JsonBody, EveryFailureIsA400BeforeTheHandler) {
  RouteServer s;
  const Counts before;
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "", "expected JSON body"},
      {"/v1/embeddings", "", "expected JSON body"},
      {"/v1/chat/completions", "{", "invalid JSON: "},
      {"/v1/chat/completions", R"({"messages":[]})", "invalid JSON: missing field `model`"},
      {"/v1/embeddings", R"({"model":"nomic-embed-text"} x)", "invalid JSON: "},
      // 128 levels of arrays in a field the record reads (the object is level one).
      {"/v1/embeddings", R"({"model":"nomic-embed-text","input":)" + nested_arrays(127) + "}", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    expect_error(post(s.port(), c.path, c.body), 400, "invalid_request_error", std::nullopt, c.message,
                 c.path + " " + c.body.substr(0, 40));
  }
  // Read before the request below, which does decode, is admitted and would move the request
  // counter.
  EXPECT_EQ(before.requests_since(), 0u);
  EXPECT_EQ(before.errors_since(), 0u);
  // The same nesting under a key the record does not know is skipped.
  const auto skipped =
      embed(s.port(), R"({"model":"nomic-embed-text","input":"x","extra":)" + nested_arrays(127) + "}");
  EXPECT_EQ(skipped.status, 200) << skipped.body;
}

TEST(JsonBody, AnyContentTypeAndABodyOfExactlyTheLimit) {
  RouteServer s;
  EXPECT_EQ(post(s.port(), "/v1/chat/completions", kHi, "Content-Type: text/plain\r\n").status, 200);
  // Padding with white space up to 1,048,576 bytes: still decoded.
  std::string big = kHi;
  // Fills up with exactly the missing number of spaces. White space after the JSON value is legal,
  // so the size is the one thing that changes.
  big.append(qs::body::MAX_BODY_BYTES - big.size(), ' ');
  EXPECT_EQ(chat(s.port(), big).status, 200);
  // Without a declared length, one byte over the limit fails the read.
  std::string over = kHi;
  over.append(qs::body::MAX_BODY_BYTES + 1 - over.size(), ' ');
  // The body goes out as one chunk: its size in hex (1,048,577 bytes is 100001), the bytes, then
  // the zero chunk that ends the body. With no Content-Length the server cannot refuse from the
  // head and finds the excess only while reading.
  std::ostringstream chunked;
  chunked << std::hex << over.size() << "\r\n" << over << "\r\n0\r\n\r\n";
  const auto r = raw_http(s.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" + chunked.str());
  expect_error(r, 400, "invalid_request_error", std::nullopt,
               "Failed to buffer the request body: length limit exceeded", "chunked over limit");
}

// Works on the decoder and the prompt builder directly, with no server, so the expected strings
// pin the exact bytes the engine is given. Every prompt ends with an open assistant turn for the
// model to continue.
TEST(ChatPrompt, ChatMlBytes) {
  const auto prompt_of = [](std::string_view messages) {
    auto req = qs::decode_chat_request(R"({"model":"default","messages":)" + std::string(messages) + "}");
    EXPECT_TRUE(req.has_value()) << req.error().text();
    auto p = qs::chat::messages_to_prompt(req->messages);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  };
  // The last user message gets " /no_think" added, and the system message stays as it was.
  EXPECT_EQ(prompt_of(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])"),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi /no_think<|im_end|>\n"
            "<|im_start|>assistant\n");
  // Only the last user turn is marked: U1 stays bare. The mark is added without looking at the
  // text, so a message that already ends in /no_think carries it twice.
  EXPECT_EQ(prompt_of(R"([{"role":"system","content":"S"},{"role":"user","content":"U1"},)"
                      R"({"role":"assistant","content":"A"},{"role":"user","content":"U2 /no_think"}])"),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n"
            "<|im_start|>user\nU2 /no_think /no_think<|im_end|>\n<|im_start|>assistant\n");
  // Text parts are joined with nothing between them, giving "ab", and the image part adds nothing
  // to the prompt.
  EXPECT_EQ(prompt_of(R"([{"role":"user","content":[{"type":"text","text":"a"},)"
                      R"({"type":"image_url","image_url":{"url":"http://x/i.png"}},{"type":"text","text":"b"}]}])"),
            "<|im_start|>user\nab /no_think<|im_end|>\n<|im_start|>assistant\n");
  // Without a user message no mark is added anywhere. Role names go through as they are, and an
  // empty or absent content still makes a turn, with the end tag right after the role line. The
  // tool call id and the function name do not appear.
  EXPECT_EQ(prompt_of(R"([{"role":"system","content":"only"},{"role":"developer","content":""},)"
                      R"({"role":"tool","content":"t","tool_call_id":"c"},{"role":"function","name":"f"}])"),
            "<|im_start|>system\nonly<|im_end|>\n<|im_start|>developer\n<|im_end|>\n<|im_start|>tool\nt<|im_end|>\n"
            "<|im_start|>function\n<|im_end|>\n<|im_start|>assistant\n");
  // An empty list is an error and not a prompt with a bare assistant turn. The routes' failure
  // table expects the same message as a 400.
  const auto empty = qs::chat::messages_to_prompt({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "messages must not be empty");
}

// Sends requests that differ in a few fields and reads back the parameters the fake engine
// recorded, so decoding, defaults and conversion are checked together.
TEST(ChatParams, TheRequestFieldsBecomeGenerateParams) {
  RouteServer s;
  struct Case {
    std::string extra;
    std::size_t sample_len;
    std::uint64_t seed;
    std::optional<double> temperature;
    std::optional<double> top_p;
  };
  // max_completion_tokens wins over max_tokens (20, not 10), and a zero is kept instead of falling
  // back to 256. A seed of -1 wraps to 2^64 - 1. Temperature passes through a float, so 0.7
  // arrives as the double nearest to 0.7f, slightly off 0.7; 1.5 and 0.25 are exact in both types
  // and come through unchanged.
  const Case cases[] = {
      {"", 256, 299792458, std::nullopt, std::nullopt},
      {R"(,"max_tokens":10,"max_completion_tokens":20)", 20, 299792458, std::nullopt, std::nullopt},
      {R"(,"max_tokens":10)", 10, 299792458, std::nullopt, std::nullopt},
      {R"(,"max_completion_tokens":0)", 0, 299792458, std::nullopt, std::nullopt},
      {R"(,"seed":-1)", 256, 18446744073709551615ull, std::nullopt, std::nullopt},
      {R"(,"seed":42,"temperature":1.5,"top_p":0.25)", 256, 42, 1.5, 0.25},
      {R"(,"temperature":0.7)", 256, 299792458, static_cast<double>(0.7f), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto r = chat(s.port(), R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"Hi"}])" + c.extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer has already arrived, so the last recorded call is the one this request caused.
    const auto p = s.chat().calls().back().params;
    EXPECT_EQ(p.sample_len, c.sample_len);
    EXPECT_EQ(p.seed, c.seed);
    EXPECT_EQ(p.temperature, c.temperature);
    EXPECT_EQ(p.top_p, c.top_p);
    // None of the requests set these three, so every case must show the same values: no top_k, and
    // the fixed repeat settings.
    EXPECT_FALSE(p.top_k.has_value());
    EXPECT_EQ(p.repeat_last_n, 64u);
    EXPECT_EQ(p.repeat_penalty, 1.1f);
  }
}

TEST(ChatRoute, WholeAnswerWithoutItsThinking) {
  FakeChatEngine::Script script;
  // The opening tag is split over two pieces, so it can be recognised only in the joined text.
  // Removing the block and the white space after it leaves "Hello", " there" and the two trailing
  // spaces.
  script.pieces = {"<th", "ink>hmm</think>", "\n\n Hello", " there", "  "};
  script.prompt_tokens = 11;
  RouteServer s(4, true, script);
  const Counts before;
  const auto r = chat(s.port(), R"({"model":"default","n":3,"stop":["x"],"messages":[{"role":"user","content":"Hi"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["model"], "qwen3-0.6b");
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  // The request asked for n = 3, and one choice is still what comes back.
  ASSERT_EQ(j["choices"].size(), 1u);
  // Leading white space goes with the block; trailing white space stays.
  EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello there  ");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(j["usage"]["prompt_tokens"], 11);
  // One token for each of the five scripted pieces, the thinking ones included, although their
  // text is not in the answer. With the 11 prompt tokens that makes 16.
  EXPECT_EQ(j["usage"]["completion_tokens"], 5);
  EXPECT_EQ(j["usage"]["total_tokens"], 16);
  EXPECT_EQ(s.chat().calls().back().prompt, "<|im_start|>user\nHi /no_think<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(before.requests_since(), 1u);
  EXPECT_EQ(before.errors_since(), 0u);
  // The permit must be back by the time the client has its whole answer.
  EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 0u);

  // Only a thinking block: empty content, still "stop".
  s.chat().set_script({{"<think>all of it</think>"}});
  const auto only = nlohmann::json::parse(chat(s.port(), kHi).body);
  EXPECT_EQ(only["choices"][0]["message"]["content"], "");
  EXPECT_EQ(only["choices"][0]["finish_reason"], "stop");
}

// Runs each failure on a server of its own. `admitted` and `counted` are how far the request and
// error counters must move: a refusal before admission moves neither, and a failure after it moves
// both by one.
TEST(ChatRoute, FailureTableAndErrorCounting) {
  struct Case {
    std::string what;
    // A factory instead of a server, so each one starts just before its case runs and is gone
    // before the next. That keeps a request of one case from touching the gauges of another.
    std::function<std::unique_ptr<RouteServer>()> server;
    std::string body;
    int status;
    std::string type;
    std::optional<std::string> code;
    std::string message;
    std::uint64_t admitted;
    std::uint64_t counted;
  };
  const auto ready = [] { return std::make_unique<RouteServer>(); };
  const auto failing = [] {
    FakeChatEngine::Script sc;
    // The engine gives one piece and then reports failure, so a partly made answer has to be
    // dropped in favour of the 500.
    sc.fail_after = 1;
    return std::make_unique<RouteServer>(4, true, sc);
  };
  // The first case also has an empty message list and still gets the 404, which shows the model
  // name is checked first, and with its exact letter case. An empty list under a known model is
  // found only after admission, so that one is counted.
  const Case cases[] = {
      {"model letter case", ready, R"({"model":"Qwen3-0.6B","messages":[]})", 404, "invalid_request_error",
       "model_not_found", "unknown model: Qwen3-0.6B", 0, 0},
      {"loading", [] { return std::make_unique<RouteServer>(4, false); }, kHi, 503, "server_error",
       "service_unavailable", "models are still loading", 0, 0},
      {"empty messages", ready, R"({"model":"qwen3-0.6b","messages":[]})", 400, "invalid_request_error",
       std::nullopt, "messages must not be empty", 1, 1},
      {"engine fails", failing, kHi, 500, "server_error", std::nullopt, "internal server error", 1, 1},
      {"slot empty", [] { return std::make_unique<RouteServer>(4, true, FakeChatEngine::Script{}, false); }, kHi,
       503, "server_error", "service_unavailable", "qwen model is not loaded", 1, 1},
  };
  for (const auto& c : cases) {
    auto s = c.server();
    const Counts before;
    const auto r = chat(s->port(), c.body);
    expect_error(r, c.status, c.type, c.code, c.message, c.what);
    // expect_error compares only the start of the message; this makes sure nothing follows it,
    // such as details of an engine failure.
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.what;
    EXPECT_EQ(before.requests_since(), c.admitted) << c.what;
    EXPECT_EQ(before.errors_since(), c.counted) << c.what;
    EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 0u) << c.what;
  }
}

// After an exception the chat slot counts as unusable, and later requests get the same 500 as the
// first one did.
TEST(ChatRoute, AnEngineThatThrowsPoisonsTheSlot) {
  FakeChatEngine::Script sc;
  sc.throw_after = 0;
  RouteServer s(4, true, sc);
  expect_error(chat(s.port(), kHi), 500, "server_error", std::nullopt, "internal server error", "throws");
  // Later requests fail without reaching the engine.
  s.chat().set_script({});
  // The fake has just been given a harmless script, so if the next request still fails, the cause
  // is the slot and not the engine. An unchanged number of calls confirms that the engine was not
  // entered.
  const auto calls = s.chat().calls().size();
  expect_error(chat(s.port(), kHi), 500, "server_error", std::nullopt, "internal server error", "poisoned");
  EXPECT_EQ(s.chat().calls().size(), calls);
  // The embedding slot is not touched by it.
  EXPECT_EQ(embed(s.port(), R"({"model":"nomic-embed-text","input":"x"})").status, 200);
}

TEST(Admission, OneAtATimeInArrivalOrderWithRealGauges) {
  FakeChatEngine::Script slow;
  // Four pieces at 100 ms keep the single permit taken for about 400 ms, long enough to see the
  // second request in the queue.
  slow.pieces = {"a", "b", "c", "d"};
  slow.delay_per_piece = 100ms;
  RouteServer s(1, true, slow);
  const Counts before;
  auto first = std::async(std::launch::async, [&] {
    return chat(s.port(), R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"one"}]})");
  });
  // Wait until the first holds the permit.
  for (int i = 0; i < 200 && metrics::INFERENCE_IN_FLIGHT.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 1u);
  // Started only after the first is known to hold the permit. Otherwise the two threads could
  // arrive in either order and the check of the engine's calls would mean nothing.
  auto second = std::async(std::launch::async, [&] {
    return chat(s.port(), R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"two"}]})");
  });
  for (int i = 0; i < 200 && metrics::INFERENCE_QUEUED.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(metrics::INFERENCE_QUEUED.load(), 1u);
  EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 1u);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  const auto calls = s.chat().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].prompt.find("one"), std::string::npos);
  EXPECT_NE(calls[1].prompt.find("two"), std::string::npos);
  EXPECT_EQ(metrics::INFERENCE_QUEUED.load(), 0u);
  EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 0u);
  EXPECT_EQ(before.requests_since(), 2u);
}

// Exercises the permit pool without a server. The main thread holds the one permit while others
// line up, then releases it once and lets the waiters hand it along.
TEST(Admission, PoolInOrderAndClosed) {
  qs::PermitPool pool(1);
  // Taking a permit without waiting: only while one is free.
  ASSERT_TRUE(pool.try_acquire());
  EXPECT_FALSE(pool.try_acquire());
  pool.release();
  ASSERT_EQ(pool.acquire({}, 10ms), qs::PermitPool::Outcome::Granted);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  // Each round waits until the new thread is counted as waiting before the next one starts. That
  // fixes the line as 0, 1, 2 whatever the scheduler does.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(pool.acquire({}, 10ms), qs::PermitPool::Outcome::Granted);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      // Passes the permit to the next in line. One release by the main thread is therefore enough
      // for all three.
      pool.release();
    });
    while (pool.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // A waiter that gives up leaves the line without a permit.
  std::atomic<bool> gone = false;
  // Joins as the fourth in line with a check that is polled every 5 ms. No permit is free at this
  // time, so leaving is the only way this call can end.
  auto leaver = std::async(std::launch::async, [&] { return pool.acquire([&] { return gone.load(); }, 5ms); });
  while (pool.waiting() != 4) std::this_thread::sleep_for(1ms);
  gone = true;
  EXPECT_EQ(leaver.get(), qs::PermitPool::Outcome::Abandoned);
  EXPECT_EQ(pool.waiting(), 3u);
  // Starts the chain: waiter 0 takes the permit, releases it to 1, and 1 to 2. Afterwards the
  // permit is free again, which the available() check shows.
  pool.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.available(), 1u);
  pool.close();
  // Closing wins over a free permit: one was available just before, and acquire() still answers
  // Closed.
  EXPECT_EQ(pool.acquire({}, 10ms), qs::PermitPool::Outcome::Closed);
  EXPECT_FALSE(pool.try_acquire());
}

// Each waiter sleeps until woken (its poll is an hour): permits that come
// back together reach every waiter in turn, and a waiter that gives up just
// as its permit comes passes it on.
TEST(Admission, PoolWakesTheNextWaiterWithoutPolling) {
  constexpr auto kNever = std::chrono::hours(1);
  // False if the waiter is not granted within 10 s. The && matters: get() would block on a future
  // that is not ready. It also uses the future up, so each one can be asked once.
  const auto granted_soon = [](std::future<qs::PermitPool::Outcome>& f) {
    return f.wait_for(10s) == std::future_status::ready && f.get() == qs::PermitPool::Outcome::Granted;
  };
  {
    qs::PermitPool pool(2);
    ASSERT_EQ(pool.acquire({}, kNever), qs::PermitPool::Outcome::Granted);
    ASSERT_EQ(pool.acquire({}, kNever), qs::PermitPool::Outcome::Granted);
    std::vector<std::future<qs::PermitPool::Outcome>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] { return pool.acquire({}, kNever); }));
      while (pool.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    // Two releases with no pause between them. If they merged into one wake, the second waiter
    // would sleep for its hour and granted_soon would report it.
    pool.release();
    pool.release();
    EXPECT_TRUE(granted_soon(waiters[0]));
    EXPECT_TRUE(granted_soon(waiters[1]));
    // The first two waiters kept the permits they were granted, so these releases give those back
    // for them and make room for the last two.
    pool.release();
    pool.release();
    EXPECT_TRUE(granted_soon(waiters[2]));
    EXPECT_TRUE(granted_soon(waiters[3]));
    pool.close();  // frees a waiter left stuck by a failure above
  }
  // `gone` is set right before the release, so the leaver may see either one first. Repeating the
  // round gives both orders a chance to happen.
  for (int round = 0; round < 50; ++round) {
    qs::PermitPool pool(1);
    ASSERT_EQ(pool.acquire({}, kNever), qs::PermitPool::Outcome::Granted);
    std::atomic<bool> gone = false;
    auto leaver = std::async(std::launch::async, [&] {
      const auto got = pool.acquire([&] { return gone.load(); }, 1ms);
      // If the permit reached the leaver after all, it is given back here. Either way the next in
      // line must end up with it.
      if (got == qs::PermitPool::Outcome::Granted) pool.release();
      return got;
    });
    while (pool.waiting() != 1) std::this_thread::sleep_for(100us);
    auto next = std::async(std::launch::async, [&] { return pool.acquire({}, kNever); });
    while (pool.waiting() != 2) std::this_thread::sleep_for(100us);
    gone = true;
    pool.release();
    // Waits until the leaver has finished, including the release it may have made. Its outcome is
    // not checked, since both are allowed.
    leaver.get();
    // The result is kept, the pool closed, and only then asserted. A failed ASSERT returns at
    // once, and the destructor of a future from std::async waits for its thread, so a waiter left
    // asleep would hang the test.
    const bool ok = granted_soon(next);
    pool.close();
    ASSERT_TRUE(ok) << "round " << round;
  }
  // A permit that comes back just as the only waiter joins the line (while it
  // still looks for one, before it sleeps) reaches it.
  for (int round = 0; round < 200; ++round) {
    qs::PermitPool pool(1);
    ASSERT_EQ(pool.acquire({}, kNever), qs::PermitPool::Outcome::Granted);
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire({}, kNever); });
    // Spins without sleeping so that the release falls as close as possible to the moment the
    // waiter is counted, before it has gone to sleep.
    while (pool.waiting() != 1) {
    }
    pool.release();
    const bool ok = granted_soon(waiter);
    pool.close();
    ASSERT_TRUE(ok) << "round " << round;
  }
  // Short holds back to back from many threads, so that permits come back
  // while the first in line still looks for one and while it sleeps: none is
  // lost (every thread finishes) and no more than two are ever held.
  {
    // Six threads take a permit 3,000 times each, 18,000 short holds over two permits, so four or
    // more threads have to wait or are between holds at any time.
    qs::PermitPool pool(2);
    std::atomic<int> holding = 0;
    std::atomic<int> most = 0;
    std::vector<std::future<void>> threads;
    for (int t = 0; t < 6; ++t) {
      threads.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 3000; ++i) {
          if (pool.acquire({}, kNever) != qs::PermitPool::Outcome::Granted) return;
          const int now = ++holding;
          int seen = most.load();
          // Raises `most` to `now` without a lock. A failed exchange loads the current value into
          // `seen`, so the loop ends once this thread has stored its value or another has stored
          // one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Counted down before the release. The other way round, the next holder could count
          // itself while this one was still included, and `most` would show 3 with only two
          // permits out.
          --holding;
          pool.release();
        }
      }));
    }
    bool all = true;
    // Once one thread has missed its 60 s the && skips the waits for the rest, and the close below
    // frees them.
    for (auto& t : threads) all = all && t.wait_for(60s) == std::future_status::ready;
    pool.close();  // frees any waiter a lost wake left asleep
    EXPECT_TRUE(all);
    EXPECT_LE(most.load(), 2);
    // Every permit taken has come back, and closing the pool does not take any away.
    EXPECT_EQ(pool.available(), 2u);
  }
}

// The model name picks the prefix put before the text, and the answer repeats the name as it was
// asked for. The fake's recorded calls show what the engine was really given.
TEST(EmbeddingsRoute, PrefixesUsageAndEcho) {
  RouteServer s;
  struct Case {
    std::string model;
    std::string seen;
  };
  const Case cases[] = {{"nomic-embed-text-query", "search_query: hello"},
                        {"nomic-embed-text-document", "search_document: hello"},
                        {"nomic-embed-text", "hello"}};
  for (const auto& c : cases) {
    const auto r = embed(s.port(), R"({"model":")" + c.model + R"(","input":"hello","dimensions":2})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.embed().calls().back(), std::vector<std::string>{c.seen});
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["model"], c.model);
    EXPECT_EQ(j["object"], "list");
    EXPECT_EQ(j["data"][0]["object"], "embedding");
    EXPECT_EQ(j["data"][0]["embedding"].size(), 4u);  // full width, whatever dimensions says
  }
  const auto three = nlohmann::json::parse(embed(s.port(), R"({"model":"nomic-embed-text","input":["a","bb",""]})").body);
  // Eight tokens for each of the three texts, the empty one included. The test with 70 texts
  // expects the same rate, 560.
  EXPECT_EQ(three["usage"], nlohmann::json::parse(R"({"prompt_tokens":24,"total_tokens":24})"));
  const auto none = embed(s.port(), R"({"model":"nomic-embed-text","input":[]})");
  ASSERT_EQ(none.status, 200);
  // An empty list is not an error. The body is compared byte for byte, so the order of the members
  // counts too, and the line after shows that the engine's last call held no texts.
  EXPECT_EQ(none.body, R"({"object":"list","model":"nomic-embed-text","data":[],"usage":{"prompt_tokens":0,"total_tokens":0}})");
  EXPECT_TRUE(s.embed().calls().back().empty());
}

TEST(EmbeddingsRoute, Base64EqualsTheFloatForm) {
  RouteServer s;
  // The tail shared by both requests. It starts with a comma so that it can follow either the
  // model or the encoding_format member.
  const std::string input = R"(,"input":["alpha","b","a longer text"]})";
  const auto floats = nlohmann::json::parse(embed(s.port(), R"({"model":"nomic-embed-text")" + input).body);
  const auto b64 = nlohmann::json::parse(
      embed(s.port(), R"({"model":"nomic-embed-text","encoding_format":"base64")" + input).body);
  ASSERT_EQ(floats["data"].size(), 3u);
  ASSERT_EQ(b64["data"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto text = b64["data"][i]["embedding"].get<std::string>();
    // Decode standard base64 by hand.
    std::string bytes;
    // `bits` says how many bits are on hand beyond a full byte, starting at -8 for none. Each
    // character adds 6: after one it is -2, after two it is 4 and the first byte comes out,
    // leaving -4. Four characters so give three bytes and bring it back to -8. Old bits stay in
    // `val`, and the 0xFF mask cuts them off.
    int val = 0, bits = -8;
    for (char ch : text) {
      if (ch == '=') break;
      const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      val = (val << 6) + static_cast<int>(std::strchr(tbl, ch) - tbl);
      bits += 6;
      if (bits >= 0) {
        bytes.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    const auto& fl = floats["data"][i]["embedding"];
    // Four bytes for each float: a vector of 4 is 16 bytes, which base64 writes as 24 characters
    // with the padding.
    ASSERT_EQ(bytes.size(), fl.size() * 4);
    for (std::size_t k = 0; k < fl.size(); ++k) {
      float f = 0;
      std::memcpy(&f, bytes.data() + 4 * k, 4);  // little-endian host
      // Exact equality is meant. The decimal form must have enough digits to read back as the very
      // float whose bytes the base64 form carries.
      EXPECT_EQ(f, fl[k].get<float>()) << i << " " << k;
    }
    EXPECT_EQ(b64["data"][i]["index"], i);
  }
}

TEST(EmbeddingsRoute, EngineCalledWithAtMost32TextsInOrder) {
  RouteServer s;
  nlohmann::json texts = nlohmann::json::array();
  // Lengths run from 1 to 9 and letters through the alphabet: text 0 is "a", text 10 is "kk". The
  // two cycles do not line up again before 234, so all 70 texts differ and a mixed-up order can be
  // noticed.
  for (int i = 0; i < 70; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 9 + 1), static_cast<char>('a' + i % 26)));
  const auto r = embed(s.port(), nlohmann::json{{"model", "nomic-embed-text"}, {"input", texts}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto calls = s.embed().calls();
  // 70 texts make batches of 32, 32 and 6. The indexes in the answer run on over the batches and
  // do not start again at each one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 32u);
  EXPECT_EQ(calls[1].size(), 32u);
  EXPECT_EQ(calls[2].size(), 6u);
  const auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j["data"].size(), 70u);
  EXPECT_EQ(j["usage"]["total_tokens"], 560);
  for (std::size_t i = 0; i < 70; ++i) {
    const auto expected = FakeEmbeddingEngine::vector_for(texts[i].get<std::string>(), 4);
    EXPECT_EQ(j["data"][i]["index"], i);
    EXPECT_EQ(j["data"][i]["embedding"].get<std::vector<float>>(), expected) << i;
  }
}

TEST(EmbeddingsRoute, FailureTableAndErrorCounting) {
  struct Case {
    std::string what;
    bool ready;
    // Sets up the fake of the case's own server before its request is sent.
    std::function<void(FakeEmbeddingEngine&)> arrange;
    std::string body;
    int status;
    std::string type;
    std::optional<std::string> code;
    std::string message;
    std::uint64_t admitted;
    std::uint64_t counted;
  };
  const auto none = [](FakeEmbeddingEngine&) {};
  // Builds a list one text above the limit of 2,048. The first element goes in without a comma.
  std::string texts_2049 = R"({"model":"nomic-embed-text","input":[)";
  for (int i = 0; i < 2049; ++i) texts_2049 += i == 0 ? R"("a")" : R"(,"a")";
  texts_2049 += "]}";
  // Unlike the chat route, this one looks at the model name after admission, so an unknown model
  // counts as a request and an error. Only the loading case is refused before that. Both kinds of
  // token input, a flat list of ids and a list of lists, get the same message.
  const Case cases[] = {
      {"loading", false, none, R"({"model":"nomic-embed-text","input":"x"})", 503, "server_error",
       "service_unavailable", "models are still loading", 0, 0},
      {"unknown model, after admission", true, none, R"({"model":"NOMIC-EMBED-TEXT","input":"x"})", 404,
       "invalid_request_error", "model_not_found", "unknown model: NOMIC-EMBED-TEXT", 1, 1},
      {"token ids", true, none, R"({"model":"nomic-embed-text","input":[101,102]})", 400, "invalid_request_error",
       std::nullopt, "token array embedding inputs are not supported", 1, 1},
      {"token id lists", true, none, R"({"model":"nomic-embed-text","input":[[1],[2]]})", 400,
       "invalid_request_error", std::nullopt, "token array embedding inputs are not supported", 1, 1},
      {"2,049 texts", true, none, texts_2049, 400, "invalid_request_error", std::nullopt,
       "the input has 2049 texts, more than the limit of 2048 per request", 1, 1},
      {"engine fails", true, [](FakeEmbeddingEngine& e) { e.fail_next(true); },
       R"({"model":"nomic-embed-text","input":"x"})", 500, "server_error", std::nullopt, "internal server error", 1,
       1},
      {"engine throws", true, [](FakeEmbeddingEngine& e) { e.throw_next(true); },
       R"({"model":"nomic-embed-text","input":"x"})", 500, "server_error", std::nullopt, "internal server error", 1,
       1},
  };
  for (const auto& c : cases) {
    RouteServer s(4, c.ready);
    c.arrange(s.embed());
    const Counts before;
    const auto r = embed(s.port(), c.body);
    expect_error(r, c.status, c.type, c.code, c.message, c.what);
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.what;
    EXPECT_EQ(before.requests_since(), c.admitted) << c.what;
    EXPECT_EQ(before.errors_since(), c.counted) << c.what;
  }
}

namespace {

// An engine whose batch runs until the stop flag turns true (or 10 s pass,
// then it fails), as a long batch inside a real engine does.
class UntilStoppedEngine final : public qx_slm::EmbeddingEngine {
 public:
  qx_slm::Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f});
  }
  qx_slm::Result<std::vector<std::vector<float>>> embed_until(std::span<const std::string>,
                                                              const std::atomic<bool>& stop) override {
    // Written before `started`, so whoever sees that flag also sees the thread id.
    ran_on = std::this_thread::get_id();
    started = true;
    // The deadline keeps a stop that does not come from hanging the test; saw_stop then tells the
    // two endings apart.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    saw_stop = stop.load();
    // The engine reports a plain failure even when it was asked to stop. The route therefore has
    // to look at why it stopped: the test expects a 503 or an abandoned answer, not the 500 of a
    // failed engine.
    return qx_slm::fail("stopped");
  }
  std::atomic<bool> started = false;
  std::thread::id ran_on;
  bool saw_stop = false;
};

}  // namespace

// With the slot free the batch runs on the request's own thread, and still
// stops mid-batch when its client leaves (nothing answered) or the server
// starts shutting down (503).
TEST(EmbeddingsRoute, ABatchRunningOnTheRequestThreadStopsWhenTheClientLeavesOrAtShutdown) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "client left");
    // No server here: the route function is called directly, so the test thread is the request's
    // thread and can be compared with the one the batch ran on.
    qs::AppState state("qwen3-0.6b", 4, {});
    auto engine = std::make_unique<UntilStoppedEngine>();
    UntilStoppedEngine& e = *engine;
    state.set_ready(std::make_unique<FakeChatEngine>(), std::move(engine));
    std::atomic<bool> left = false;
    // The call below blocks this thread until the batch ends, so the event that ends it must come
    // from another one. It waits for the batch to start and 50 ms more, so the stop arrives in the
    // middle of it.
    auto ender = std::async(std::launch::async, [&] {
      while (!e.started) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      if (shutdown) {
        state.begin_draining();
      } else {
        left = true;
      }
    });
    qs::CreateEmbeddingRequest request;
    request.model = "nomic-embed-text";
    request.input.value = std::vector<std::string>{"a", "b"};
    // The last argument is the question whether the client has gone. In the shutdown round it
    // stays false, so the stop can only come from begin_draining().
    const auto r = qs::embeddings::create_embeddings(state, request, [&] { return left.load(); });
    ender.get();
    EXPECT_EQ(e.ran_on, std::this_thread::get_id());
    EXPECT_TRUE(e.saw_stop);
    if (shutdown) {
      EXPECT_EQ(r.status, 503);
      EXPECT_NE(r.body.find("server is shutting down"), std::string::npos) << r.body;
    } else {
      EXPECT_TRUE(r.abandoned) << r.status << " " << r.body;
    }
  }
}

namespace {

const std::string kStreamHi = R"({"model":"default","stream":true,"messages":[{"role":"user","content":"Hi"}]})";

// The stream's body with its id and time replaced by ID and T.
std::string normalized(std::string body) {
  const auto id_at = body.find("\"id\":\"");
  // A body without an id, such as a lone error object, is returned as it is.
  if (id_at == std::string::npos) return body;
  // The 6 is the length of "id":" with its quotes, and the 10 below that of "created": with its
  // colon.
  const auto id = body.substr(id_at + 6, body.find('"', id_at + 6) - id_at - 6);
  const auto t_at = body.find("\"created\":");
  const auto t = body.substr(t_at + 10, body.find(',', t_at) - t_at - 10);
  // The values come from the first chunk and are replaced throughout. A later chunk with another
  // id or time would keep it and fail the comparison, so this also checks that all chunks of a
  // stream share them.
  for (auto [from, to] : {std::pair{"\"id\":\"" + id + "\"", std::string("\"id\":\"ID\"")},
                          std::pair{"\"created\":" + t + ",", std::string("\"created\":T,")}}) {
    // The search goes on behind the text just put in, so the replacement itself is not scanned
    // again.
    for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size())) {
      body.replace(at, from.size(), to);
    }
  }
  return body;
}

// Builds one expected event. `content` and `role` are pasted in as raw JSON, so a string brings
// its own quotes and an absent value is the word null. finish_reason appears in the last chunk
// only; in the others the member is missing, not null.
std::string chunk_line(std::string_view content, std::string_view role, bool final) {
  std::string out = R"(data: {"id":"ID","choices":[{"index":0,"delta":{"content":)" + std::string(content) +
                    R"(,"function_call":null,"tool_calls":null,"role":)" + std::string(role) + R"(,"refusal":null})";
  if (final) out += R"(,"finish_reason":"stop")";
  out += R"(}],"created":T,"model":"qwen3-0.6b","service_tier":null,"system_fingerprint":null,)"
         R"("object":"chat.completion.chunk","usage":null})";
  return out + "\n\n";
}

const std::string kRoleLine = chunk_line("null", "\"assistant\"", false);
// A stream that ends well closes with an empty chunk that has the finish reason, then the [DONE]
// marker.
const std::string kFinalLines = chunk_line("null", "null", true) + "data: [DONE]\n\n";

}  // namespace

TEST(ChatStream, TheExampleBytesAndEveryFailureInside) {
  struct Case {
    std::string what;
    FakeChatEngine::Script script;
    bool with_chat;
    // What must stand between the role event, which comes first in every case, and the closing
    // lines, which a failed stream does not have.
    std::string middle;
    bool failed = false;
  };
  FakeChatEngine::Script two;
  two.pieces = {"P1", "P2"};
  FakeChatEngine::Script thinking;
  thinking.pieces = {"<think>", "all ", "of it</think>"};
  FakeChatEngine::Script think_then_text;
  think_then_text.pieces = {"<think>x</think>", "\n Yes", "!"};
  FakeChatEngine::Script fails;
  fails.pieces = {"A", "B", "C"};
  fails.fail_after = 1;
  FakeChatEngine::Script throws;
  throws.throw_after = 0;
  const Case cases[] = {
      {"two pieces", two, true, chunk_line("\"P1\"", "null", false) + chunk_line("\"P2\"", "null", false)},
      {"only thinking", thinking, true, ""},
      {"thinking then text", think_then_text, true,
       chunk_line("\"Yes\"", "null", false) + chunk_line("\"!\"", "null", false)},
      // A failure is an error object in the API's shape, and the stream
      // ends there: no finish, no [DONE].
      {"engine fails after a piece", fails, true,
       chunk_line("\"A\"", "null", false) +
           "data: {\"error\":{\"message\":\"internal server error\",\"type\":\"server_error\"}}\n\n",
       true},
      {"engine throws", throws, true,
       "data: {\"error\":{\"message\":\"internal server error\",\"type\":\"server_error\"}}\n\n", true},
      {"slot empty", {}, false,
       "data: {\"error\":{\"message\":\"qwen model is not loaded\",\"type\":\"server_error\",\"code\":\"service_unavailable\"}}\n\n",
       true},
  };
  for (const auto& c : cases) {
    RouteServer s(4, true, c.script, c.with_chat);
    const Counts before;
    const auto r = chat(s.port(), kStreamHi);
    // The status is 200 even where the engine fails or is absent: the head is sent before the
    // engine is used, so the failure can only be told inside the stream. The whole answer gives
    // 503 for the same empty slot.
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream") << c.what;
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-cache") << c.what;
    EXPECT_EQ(r.header("transfer-encoding").value_or(""), "chunked") << c.what;
    EXPECT_EQ(normalized(r.body), kRoleLine + c.middle + (c.failed ? "" : kFinalLines)) << c.what;
    EXPECT_EQ(before.requests_since(), 1u) << c.what;
    EXPECT_EQ(before.errors_since(), c.failed ? 1u : 0u) << c.what;
  }
}

// A message list that makes no prompt is found before the head goes out, so the client still gets
// a real status and a JSON body although it asked for a stream.
TEST(ChatStream, RefusalsBeforeTheStreamAreJson) {
  RouteServer s;
  const Counts before;
  expect_error(chat(s.port(), R"({"model":"qwen3-0.6b","stream":true,"messages":[]})"), 400, "invalid_request_error",
               std::nullopt, "messages must not be empty", "empty messages");
  EXPECT_EQ(before.errors_since(), 1u);
}

TEST(ChatStream, KeepAliveWhileWaitingForTheEngine) {
  FakeChatEngine::Script slow;
  slow.pieces = {"late"};
  slow.delay_per_piece = 400ms;
  // A keep-alive every 50 ms against a first piece that takes 400 ms leaves room for several of
  // them.
  RouteServer s(4, true, slow, true, 50ms);
  const auto body = chat(s.port(), kStreamHi).body;
  const auto role_end = body.find("\n\n") + 2;
  const auto text_at = body.find("\"late\"");
  ASSERT_NE(text_at, std::string::npos) << body;
  // Cuts out what lies between the end of the role event and the start of the event with the text,
  // which must be keep-alives and nothing else.
  const auto between = body.substr(role_end, body.rfind("data: ", text_at) - role_end);
  EXPECT_GE(between.size(), 6u) << between;  // at least two keep-alives in 400 ms
  EXPECT_EQ(between.find_first_not_of(":\n"), std::string::npos) << between;
  // A keep-alive is the three bytes ":\n\n", so the length must divide by three, and the 6 above
  // stands for two of them.
  EXPECT_EQ(between.size() % 3, 0u);
}

// The head and the role event go out without waiting for a slow engine's
// first piece; the piece follows when it comes.
TEST(ChatStream, TheHeadDoesNotWaitForASlowFirstPiece) {
  FakeChatEngine::Script slow;
  slow.pieces = {"late"};
  slow.delay_per_piece = 3s;
  RouteServer s(4, true, slow);
  dadid::testing::RawHttpConnection c(s.port());
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(kStreamHi.size()) + "\r\n\r\n" + kStreamHi));
  // The 2 s limits here and on the role event are shorter than the 3 s the first piece takes, so
  // both reads would time out if the head waited for the engine.
  ASSERT_EQ(c.read_head(2s).status, 200);
  const auto role = c.read_body_until("\n\n", 2s);
  ASSERT_TRUE(role.has_value());
  EXPECT_NE(role->find(R"("role":"assistant")"), std::string::npos) << *role;
  EXPECT_EQ(role->find("late"), std::string::npos) << *role;
  EXPECT_TRUE(c.read_body_until("\"late\"", 10s).has_value());
}

TEST(ChatStream, AClientThatLeavesStopsTheGeneration) {
  FakeChatEngine::Script many;
  many.pieces.assign(500, "x");
  // 500 pieces at 5 ms are about 2.5 s of generation, so there is plenty left to cut short when
  // the client goes after its first piece.
  many.delay_per_piece = 5ms;
  RouteServer s(4, true, many);
  {
    // The connection lives in this inner block only, so leaving the block closes it while the
    // generation is still running.
    dadid::testing::RawHttpConnection c(s.port());
    ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(kStreamHi.size()) + "\r\n\r\n" + kStreamHi));
    ASSERT_EQ(c.read_head().status, 200);
    ASSERT_TRUE(c.read_body_until("\"x\"", 5s).has_value());
  }
  for (int i = 0; i < 400; ++i) {
    // stopped_by_sink is the fake's record that it was told to stop instead of running out of
    // pieces, and pieces_sent then has to be below 500.
    if (!s.chat().calls().empty() && s.chat().calls()[0].stopped_by_sink) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto calls = s.chat().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].stopped_by_sink);
  EXPECT_LT(calls[0].pieces_sent, 500u);
}

TEST(ChatStream, TheStreamGivesItsPermitBackAtOnce) {
  FakeChatEngine::Script slow;
  slow.pieces = {"a", "b", "c", "d", "e"};
  slow.delay_per_piece = 80ms;
  // With a single permit, a stream that kept it for its whole length would hold the second request
  // in the queue for some 400 ms. The test expects both to be admitted while only one is in the
  // engine.
  RouteServer s(1, true, slow);
  const Counts before;
  auto stream = std::async(std::launch::async, [&] { return chat(s.port(), kStreamHi); });
  // The first is generating; the second is admitted beside it and waits for the engine.
  for (int i = 0; i < 200 && s.chat().calls().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto whole = std::async(std::launch::async, [&] { return chat(s.port(), kHi); });
  for (int i = 0; i < 200 && before.requests_since() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(before.requests_since(), 2u);
  EXPECT_EQ(s.chat().calls().size(), 1u);  // the engine runs one generation at a time
  EXPECT_EQ(stream.get().status, 200);
  EXPECT_EQ(whole.get().status, 200);
  EXPECT_EQ(s.chat().calls().size(), 2u);
}

// A stream is started from the network thread only when a permit is free;
// otherwise it waits in line like any request, and streams once its turn
// comes.
TEST(ChatStream, AStreamWithNoFreePermitWaitsInLine) {
  FakeChatEngine::Script slow;
  slow.pieces = {"a", "b", "c"};
  slow.delay_per_piece = 100ms;
  RouteServer s(1, true, slow);
  const Counts before;
  // A whole answer keeps its permit until it is done, so for about 300 ms the stream that follows
  // finds none free.
  auto whole = std::async(std::launch::async, [&] { return chat(s.port(), kHi); });
  for (int i = 0; i < 200 && metrics::INFERENCE_IN_FLIGHT.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 1u);
  auto stream = std::async(std::launch::async, [&] { return chat(s.port(), kStreamHi); });
  for (int i = 0; i < 200 && metrics::INFERENCE_QUEUED.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(metrics::INFERENCE_QUEUED.load(), 1u);
  EXPECT_EQ(whole.get().status, 200);
  const auto streamed = stream.get();
  EXPECT_EQ(streamed.status, 200);
  // Having waited in line must not show in the stream: the same bytes as one that started at once.
  EXPECT_EQ(normalized(streamed.body), kRoleLine + chunk_line("\"a\"", "null", false) +
                                           chunk_line("\"b\"", "null", false) +
                                           chunk_line("\"c\"", "null", false) + kFinalLines);
  EXPECT_EQ(s.chat().calls().size(), 2u);
  EXPECT_EQ(before.requests_since(), 2u);
}

namespace {

// Waits up to 5 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met during it still counts.
  return done();
}

// Sends a request on a fresh connection and closes it without reading.
void send_and_leave(std::uint16_t port, std::string_view body, std::chrono::milliseconds linger_for = 0ms) {
  dadid::testing::RawHttpConnection c(port);
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + std::string(body)));
  // Keeps the connection open for a while so that the server can take the request in before it
  // closes. Leaving the function closes it.
  std::this_thread::sleep_for(linger_for);
}

struct LatencyCounts {
  std::uint64_t http = metrics::HTTP_LATENCY_COUNT.load();
  std::uint64_t inference = metrics::INFERENCE_LATENCY_COUNT.load();
  std::uint64_t http_errors = metrics::HTTP_ERRORS_TOTAL.load();
};

}  // namespace

// A client that goes while its request is in the queue is neither a request nor an error in the
// inference counters. The HTTP latency is still recorded once for it.
TEST(ClientGone, WhileWaitingForAPermitItLeavesTheLineUncounted) {
  FakeChatEngine::Script slow;
  slow.pieces = {"a", "b", "c", "d", "e", "f"};
  slow.delay_per_piece = 100ms;
  RouteServer s(1, true, slow);
  const Counts before;
  auto first = std::async(std::launch::async, [&] { return chat(s.port(), kHi); });
  ASSERT_TRUE(eventually([] { return metrics::INFERENCE_IN_FLIGHT.load() == 1; }));
  // Taken while the first request is still generating, so the one new HTTP latency expected below
  // belongs to the client that left.
  const LatencyCounts lat;
  send_and_leave(s.port(), kHi, 100ms);
  EXPECT_EQ(metrics::INFERENCE_QUEUED.load(), 1u);
  // It leaves the line while the first still generates.
  EXPECT_TRUE(eventually([] { return metrics::INFERENCE_QUEUED.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return metrics::HTTP_LATENCY_COUNT.load() == lat.http + 1; }));
  // The first is still generating, which shows that the other left the queue by itself and not
  // because a permit came free.
  EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 1u);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(before.requests_since(), 1u);
  EXPECT_EQ(before.errors_since(), 0u);
  EXPECT_EQ(metrics::HTTP_ERRORS_TOTAL.load(), lat.http_errors);
  EXPECT_EQ(s.chat().calls().size(), 1u);
}

// The client asked for a whole answer, so nothing is written to it during the generation that
// could reveal it has gone. The server must notice by other means, stop the engine and give back
// the only permit.
TEST(ClientGone, DuringAGenerationThePermitGoesBackAndTheGenerationStops) {
  FakeChatEngine::Script many;
  many.pieces.assign(300, "x");
  many.delay_per_piece = 10ms;
  RouteServer s(1, true, many);
  const Counts before;
  const LatencyCounts lat;
  send_and_leave(s.port(), kHi, 200ms);
  ASSERT_TRUE(eventually([&] { return !s.chat().calls().empty() && s.chat().calls()[0].stopped_by_sink; }));
  const auto call = s.chat().calls()[0];
  EXPECT_LT(call.pieces_sent, 150u);  // 3 s of pieces were scripted
  // The generation was admitted, so its latency is recorded, but a client leaving counts as an
  // error in neither the inference nor the HTTP counter.
  EXPECT_TRUE(eventually([&] { return metrics::INFERENCE_LATENCY_COUNT.load() == lat.inference + 1; }));
  EXPECT_TRUE(eventually([&] { return metrics::HTTP_LATENCY_COUNT.load() == lat.http + 1; }));
  EXPECT_EQ(metrics::INFERENCE_IN_FLIGHT.load(), 0u);
  EXPECT_EQ(before.requests_since(), 1u);
  EXPECT_EQ(before.errors_since(), 0u);
  EXPECT_EQ(metrics::HTTP_ERRORS_TOTAL.load(), lat.http_errors);
  // The permit is free again: the next request is served.
  s.chat().set_script({});
  EXPECT_EQ(chat(s.port(), kHi).status, 200);
}

TEST(ClientGone, AQueuedGenerationWhoseClientLeftNeverRuns) {
  FakeChatEngine::Script slow;
  slow.pieces = {"a", "b", "c", "d"};
  slow.delay_per_piece = 100ms;
  // Four permits, so the later requests are admitted at once and wait for the engine, not for a
  // permit.
  RouteServer s(4, true, slow);
  auto first = std::async(std::launch::async, [&] { return chat(s.port(), kHi); });
  ASSERT_TRUE(eventually([&] { return s.chat().calls().size() == 1; }));
  // Admitted, then waiting for the engine behind the first; whole and streamed.
  send_and_leave(s.port(), R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"whole"}]})", 100ms);
  {
    dadid::testing::RawHttpConnection c(s.port());
    ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(kStreamHi.size()) + "\r\n\r\n" + kStreamHi));
    ASSERT_EQ(c.read_head().status, 200);
    // The role event arrives although the engine is busy with the first request, which shows the
    // stream is open and waiting its turn when the client leaves.
    ASSERT_TRUE(c.read_body_until("\n\n", 5s).has_value());  // the role chunk
  }
  EXPECT_EQ(first.get().status, 200);
  // The stream's leaving is seen at its next write (the keep-alive); give it
  // no engine time: a request after both runs second.
  s.chat().set_script({});
  EXPECT_EQ(chat(s.port(), R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"last"}]})").status, 200);
  const auto calls = s.chat().calls();
  // At least two, the first and the last. The number is left open because the streamed request may
  // still reach the engine before its leaving is noticed; the whole one must not, and the loop
  // below looks for its text.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls.back().prompt.find("last"), std::string::npos);
  for (const auto& c : calls) EXPECT_EQ(c.prompt.find("whole"), std::string::npos);
}

TEST(ClientGone, AStreamClientThatStopsReadingIsCutOffAndTheGenerationStops) {
  FakeChatEngine::Script flood;
  // 2,000 pieces of 16 KiB are about 31 MiB, meant to be far more than the socket buffers take, so
  // the server's writes come to a halt when the client does not read.
  flood.pieces.assign(2000, std::string(16 * 1024, 'y'));
  // The stall limit is cut from 60 s to 200 ms so that the cut-off comes quickly, while the
  // keep-alive stays at its usual 15 s.
  RouteServer s(4, true, flood, true, 15s, 200ms);
  dadid::testing::RawHttpConnection c(s.port());
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(kStreamHi.size()) + "\r\n\r\n" + kStreamHi));
  // Read nothing.
  ASSERT_TRUE(eventually([&] { return !s.chat().calls().empty() && s.chat().calls()[0].stopped_by_sink; }));
  EXPECT_LT(s.chat().calls()[0].pieces_sent, 2000u);
  // The client still holds its end open, so the close seen here is the server's doing.
  EXPECT_TRUE(c.peer_closed(10s));
}
