// `qx-slm serve` with the real engines on the tiny generated models, with
// and without --cpu: readiness after the load, the load-duration metric,
// chat and streamed chat through curl, and embeddings, each answer checked
// against the same engines run in this process.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "slm/server/tests/serve_test_support.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/server/thinking.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/server/tests/tiny_hub.hpp"
#include "slm/tokenizer/tokenizer.hpp"

using dadid::testing::BackgroundProcess;
using dadid::testing::bin_path;
using dadid::testing::raw_http;
using dadid::testing::run_program;
using qx_slm::testing::TinyHub;
using Stream = dadid::testing::BackgroundProcess::Stream;

namespace {

// Upper bound for one wait on a server's log line or on its exit. A wait that succeeds returns as
// soon as the line or the exit comes, so a generous value costs time only when a test fails.
constexpr auto kWait = std::chrono::seconds(30);

// What curl() below hands back. Status 0 with an empty body means that curl's output held no line
// break, so there was no status line to split off.
struct Reply {
  int status = 0;
  std::string body;
};

// curl's body, then its status code on a line of its own.
Reply curl(std::uint16_t port, const std::string& path, const std::string& json_body = {}) {
  // With -w the status follows a line break after the body, -N turns off curl's output buffering,
  // and -sS hides the progress meter but keeps error messages, which the exit code check below
  // prints.
  std::vector<std::string> args{"-sS", "-N", "-w", "\n%{http_code}"};
  // Declared outside the branch because the body file must still exist when curl runs further
  // down. It stays empty for requests that fit on the command line.
  std::optional<dadid::testing::TempDir> dir;
  if (!json_body.empty()) {
    std::string data = json_body;
    // Past what one argument may hold, the body goes through a file.
    if (json_body.size() > 64 * 1024) {
      dir.emplace();
      dadid::testing::write_file(dir->path() / "body.json", json_body);
      // The leading @ makes curl read the data from the named file. Inline bodies here are JSON
      // objects, so they start with a brace and are never taken for a file name.
      data = "@" + (dir->path() / "body.json").string();
    }
    // Giving data turns the request into a POST, while a call without a body stays a GET. Unlike
    // plain --data, --data-binary sends line breaks in a file unchanged.
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto r = run_program("/usr/bin/curl", args);
  // No --fail is passed, so an HTTP error such as 400 or 503 still exits with 0 and reaches the
  // caller as a status. Only a transport problem, such as a refused connection, fails here.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The last line break is the one -w added, so a body with its own line breaks stays whole:
  // "a\nb\n200" gives the body "a\nb" and the status 200.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
}

// Value of an unlabelled sample in the Prometheus text format. The name must stand at the start of
// a line and be followed by a space, so "# TYPE name gauge" is passed over and a longer name with
// the same beginning does not match. A missing sample fails the test and gives -1.
double metric(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + name.size() + 1));
    // Moves past this rejected match; without the step, find would return the same position for
    // ever.
    at += name.size();
  }
  ADD_FAILURE() << name << " not in\n" << text;
  return -1;
}

using qx_slm::testing::all_lines;

// Command line shared by the servers started here. The caller picks the port because it needs the
// number again for its requests, and `more` goes last.
std::vector<std::string> serve_args(std::uint16_t port, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"serve",          "--qwen-revision", TinyHub::qwen_revision(),
                             "--nomic-revision", TinyHub::nomic_revision(), "--port",
                             std::to_string(port)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A LoRA adapter on the tiny model's query and MLP up projections.
void write_adapter(const std::filesystem::path& dir) {
  // The file is laid out by hand as safetensors: an eight-byte little-endian header length, the
  // JSON header, then the raw tensors, whose offsets count from the end of the header. The seed is
  // fixed, so each run gets the same adapter. Both factors are random, since a zero lora_B would
  // make their product zero and the merge would change nothing. With rank 4 and alpha 8 the usual
  // LoRA scale is 8 / 4 = 2.
  qx_slm::testing::run_python(R"PY(
import json, os, struct, sys
import numpy as np
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
rng = np.random.default_rng(3)
r = 4
tensors = []
for i in range(2):
    for name, out, inp in [("self_attn.q_proj", 128, 64), ("mlp.up_proj", 96, 64)]:
        p = "base_model.model.model.layers.%d.%s." % (i, name)
        tensors.append((p + "lora_A.weight", rng.standard_normal((r, inp)).astype(np.float32) / 8))
        tensors.append((p + "lora_B.weight", rng.standard_normal((out, r)).astype(np.float32) / 8))
header, blobs, off = {}, [], 0
for name, a in tensors:
    raw = a.tobytes()
    header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [off, off + len(raw)]}
    off += len(raw); blobs.append(raw)
h = json.dumps(header).encode()
with open(d + "/adapter_model.safetensors", "wb") as f:
    f.write(struct.pack("<Q", len(h))); f.write(h)
    for b in blobs: f.write(b)
json.dump({"peft_type": "LORA", "r": r, "lora_alpha": 8, "target_modules": ["q_proj", "up_proj"],
           "base_model_name_or_path": "Qwen/Qwen3-0.6B"}, open(d + "/adapter_config.json", "w"))
)PY",
                              {dir.string()});
}

// Answer text of a fixed six-token chat, to be compared with an engine run on the same prompt. The
// parse does not throw, so a body that is not JSON gives an empty string after the status check
// has reported it.
std::string chat_content(std::uint16_t port) {
  const auto chat = curl(port, "/v1/chat/completions",
                         R"({"model":"qwen3-0.6b","max_tokens":6,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  const auto j = nlohmann::json::parse(chat.body, nullptr, false);
  return j.is_object() ? j["choices"][0]["message"]["content"].get<std::string>() : "";
}

using qx_slm::testing::floats;

}  // namespace

// Runs the whole round twice on one hub, with a new server each time. The engines that supply the
// expected answers are loaded with the same cpu flag as the server, because texts and vectors are
// compared exactly.
TEST(ServeRealEngines, LoadsThenAnswersChatStreamAndEmbeddings) {
  TinyHub hub;
  for (const bool cpu : {true, false}) {
    SCOPED_TRACE(cpu ? "--cpu" : "without --cpu");
    const auto port = dadid::testing::closed_loopback_port();
    BackgroundProcess p(bin_path("qx-slm"), serve_args(port, cpu ? std::vector<std::string>{"--cpu"}
                                                                 : std::vector<std::string>{}),
                        hub.env());
    ASSERT_TRUE(p.wait_for_line(Stream::kOut, "models loaded in", kWait)) << all_lines(p);

    const auto ready = curl(port, "/ready");
    EXPECT_EQ(ready.status, 200);
    // Compared as a whole string, so the order of the keys and the absence of spaces are part of
    // what is checked.
    EXPECT_EQ(ready.body, R"({"status":"ok","models":{"qwen":"loaded","nomic":"loaded"}})");
    EXPECT_GT(metric(curl(port, "/metrics").body, "qx_slm_model_load_duration_ms"), 0);

    // Chat: the ChatML prompt of one user message, greedy.
    auto qwen = hub.load_qwen(cpu);
    qx_slm::GenerateParams params;
    // Must equal the max_tokens of the requests below, or the texts and token counts could not
    // agree.
    params.sample_len = 6;
    // The prompt is spelled out as the server has to build it from the one message "hi", including
    // the " /no_think" suffix that the request itself does not carry. The token counts compared
    // below would show a difference in this template.
    auto expected = qwen.generate("<|im_start|>user\nhi /no_think<|im_end|>\n<|im_start|>assistant\n", params);
    ASSERT_TRUE(expected) << expected.error().report();
    const auto chat = curl(port, "/v1/chat/completions",
                           R"({"model":"qwen3-0.6b","max_tokens":6,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    const auto c = nlohmann::json::parse(chat.body);
    EXPECT_EQ(c["object"], "chat.completion");
    EXPECT_EQ(c["model"], "qwen3-0.6b");
    // The server's content is compared with the engine's text after strip_thinking, whereas
    // completion_tokens below is compared with the engine's full count, so tokens that were
    // stripped from the text are still counted as used.
    EXPECT_EQ(c["choices"][0]["message"]["content"], qx_slm::server::strip_thinking(expected->text));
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
    // Splits the body into server-sent events at blank lines. For a last event "data: [DONE]\n\n",
    // end is 12 and at becomes 14, the size, which ends the loop. A last event without its blank
    // line is taken up to the end of the body.
    while (at < stream.body.size()) {
      auto end = stream.body.find("\n\n", at);
      if (end == std::string::npos) end = stream.body.size();
      const std::string event = stream.body.substr(at, end - at);
      at = end + 2;
      if (!event.starts_with("data: ")) continue;  // keep-alive comments
      const std::string data = event.substr(6);
      // [DONE] has to be the last data event, so a chunk or a second [DONE] after it fails here.
      ASSERT_FALSE(done) << "data after [DONE]: " << data;
      if (data == "[DONE]") {
        done = true;
        continue;
      }
      const auto chunk = nlohmann::json::parse(data);
      EXPECT_EQ(chunk["object"], "chat.completion.chunk");
      ++events;
      const auto& delta = chunk["choices"][0]["delta"];
      // A chunk need not carry text: its delta may lack content or hold null there, and it then
      // counts as an event but adds nothing.
      if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
    }
    EXPECT_TRUE(done) << stream.body;
    EXPECT_GE(events, 1u);
    // Both sides go through strip_thinking, so the comparison is about the visible answer and not
    // about how thinking text is spread over the chunks.
    EXPECT_EQ(qx_slm::server::strip_thinking(streamed), qx_slm::server::strip_thinking(expected->text));

    // Embeddings: unit length, the engine's own vectors, prefixes by model.
    const auto nomic = hub.load_nomic(cpu);
    // The query model name makes the server put "search_query: " before each input. The request
    // never contains the prefix, so the engine run in this process has to be given it explicitly.
    for (const auto& [model, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"nomic-embed-text", ""}, {"nomic-embed-text-query", "search_query: "}}) {
      const auto e = curl(port, "/v1/embeddings",
                          R"({"model":")" + model + R"(","input":["hello world","the cat sat on a mat"]})");
      ASSERT_EQ(e.status, 200) << e.body;
      const auto list = nlohmann::json::parse(e.body);
      ASSERT_EQ(list["data"].size(), 2u);
      const std::vector<std::string> texts{prefix + "hello world", prefix + "the cat sat on a mat"};
      // Both texts go to the engine in one call and in the order of the request, so that the batch
      // has the same shape as the server's.
      auto want = nomic.embed(texts);
      ASSERT_TRUE(want);
      for (std::size_t i = 0; i < 2; ++i) {
        const auto v = floats(list["data"][i]["embedding"]);
        // 48 is the vector width of the tiny embedding model; a hub generated with another width
        // needs this number changed.
        ASSERT_EQ(v.size(), 48u);
        double norm = 0;
        for (const float x : v) norm += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << model << " " << i;
        // Equality is exact, float for float, so the JSON answer must carry enough digits to read
        // back to the same values. Only the length above has a tolerance.
        EXPECT_EQ(v, (*want)[i]) << model << " " << i;
      }
    }

    // Stopping is part of the test: SIGTERM must lead to an ordinary exit with code 0, not to
    // death by the signal.
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(kWait), 0);
  }
}

// The adapter path reaches the chat engine trimmed, and the merge happens at
// start-up: the answers are those of the merged model, whose weights land in
// the merged-weight cache. A blank path means no adapter.
TEST(ServeRealEngines, TheTrimmedAdapterIsMergedAtStartUp) {
  TinyHub hub;
  dadid::testing::TempDir work;
  const auto adapter = work.path() / "adapter";
  write_adapter(adapter);
  auto env = hub.env();
  // A cache directory of this test's own, so that the merged files counted below can only come
  // from this server.
  env["QX_SLM_CACHE"] = (work.path() / "cache").string();

  qx_slm::GenerateParams params;
  params.sample_len = 6;
  // The prompt the server has to build for chat_content's message, used for both the plain and the
  // merged engine in this process.
  const std::string prompt = "<|im_start|>user\nhi /no_think<|im_end|>\n<|im_start|>assistant\n";
  // The answer without an adapter serves twice: the merged server must differ from it, and the
  // server with a blank adapter path must equal it.
  auto plain = hub.load_qwen(true).generate(prompt, params);
  ASSERT_TRUE(plain);

  const auto port = dadid::testing::closed_loopback_port();
  {
    // Two spaces before the path and a tab after it check the trimming. The block makes sure that
    // this server is gone before the last one takes the same port.
    BackgroundProcess p(bin_path("qx-slm"), serve_args(port, {"--cpu", "--adapter-path", "  " + adapter.string() + "\t"}),
                        env);
    ASSERT_TRUE(p.wait_for_line(Stream::kOut, "models loaded in", kWait)) << all_lines(p);
    const std::string merged_answer = chat_content(port);
    // Guards the later comparison: if the merge had no effect, server and in-process engine would
    // still agree with each other.
    EXPECT_NE(merged_answer, qx_slm::server::strip_thinking(plain->text)) << "the adapter changed nothing";
    const std::string logs = all_lines(p);
    // The quotes on both sides of the path matter: they match only if the spaces and the tab were
    // removed before the path was logged.
    EXPECT_NE(logs.find(R"x("message":"LoRA adapter enabled (merge-at-startup)","adapter_path":")x" + adapter.string() +
                        "\""),
              std::string::npos)
        << logs;
    // Exactly one weight file is expected, so neither a skipped cache write nor a second merge of
    // the same adapter passes.
    std::size_t merged_files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work.path() / "cache" / "merged")) {
      if (e.path().filename() == "model.safetensors") ++merged_files;
    }
    EXPECT_EQ(merged_files, 1u);
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(kWait), 0);

    // The same merge in this process answers the same.
    auto o = qx_slm::engines::QwenLoadOptions{};
    o.tokenizer_file = hub.qwen_dir() / "tokenizer.json";
    o.config_file = hub.qwen_dir() / "config.json";
    o.weight_files = {hub.qwen_dir() / "model.safetensors"};
    o.adapter_path = adapter.string();
    o.cpu = true;
    ::setenv("QX_SLM_CACHE", (work.path() / "cache-here").c_str(), 1);
    // The variable points to an empty directory of its own during this load, so the merge is
    // worked out again here instead of being read from the server's cache, and the comparison sets
    // two separate merges side by side.
    auto merged = qx_slm::engines::QwenEngine::load(o);
    ::unsetenv("QX_SLM_CACHE");
    // Checked only after the variable is removed, because a failed ASSERT returns at once and
    // would leave it set for the tests that follow in this process.
    ASSERT_TRUE(merged) << merged.error().report();
    auto want = merged->generate(prompt, params);
    ASSERT_TRUE(want);
    EXPECT_EQ(merged_answer, qx_slm::server::strip_thinking(want->text));
  }

  // Only white space, this time through the environment instead of the command line. It must count
  // as no adapter, so the answer is the plain one and the log has no adapter line.
  env["QX_SLM_ADAPTER_PATH"] = " \t ";
  BackgroundProcess blank(bin_path("qx-slm"), serve_args(port, {"--cpu"}), env);
  ASSERT_TRUE(blank.wait_for_line(Stream::kOut, "models loaded in", kWait)) << all_lines(blank);
  EXPECT_EQ(chat_content(port), qx_slm::server::strip_thinking(plain->text));
  EXPECT_EQ(all_lines(blank).find("LoRA adapter"), std::string::npos);
  blank.send_signal(SIGTERM);
  EXPECT_EQ(blank.wait(kWait), 0);
}

// The embedding model failing after the chat model loaded fails the whole
// load: the probes answer as for a chat-model failure and chat is refused.
TEST(ServeRealEngines, AnEmbeddingModelFailureAfterTheChatModelFailsTheLoad) {
  TinyHub hub;
  const auto port = dadid::testing::closed_loopback_port();
  BackgroundProcess p(bin_path("qx-slm"), serve_args(port, {"--cpu", "--nomic-model-id", "test/absent"}), hub.env());
  // The probes are read only once the failure is logged, since before that they would report a
  // load still in progress.
  ASSERT_TRUE(p.wait_for_line(Stream::kOut, "model load failed", kWait)) << all_lines(p);
  const std::string logs = all_lines(p);
  // Shows that the load had reached the embedding model, so the failure tested is the late one and
  // not a chat model that never loaded.
  EXPECT_NE(logs.find("loading Nomic from test/absent"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("error":"failed to download tokenizer.json for test/absent: )"), std::string::npos) << logs;
  EXPECT_EQ(curl(port, "/health").status, 503);
  EXPECT_EQ(curl(port, "/ready").status, 503);
  const auto startup = curl(port, "/startup");
  // Both models are reported unavailable, the chat model too, although its own load had succeeded:
  // the state covers the pair.
  EXPECT_EQ(startup.body,
            R"({"status":"failed","error":"model load failed","models":{"qwen":"unavailable","nomic":"unavailable"}})");
  EXPECT_EQ(curl(port, "/v1/chat/completions", R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"hi"}]})")
                .status,
            503);
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

// The OpenAI Node SDK script against the real binary on the tiny models: its
// model-independent (shape) checks.
TEST(ServeRealEngines, TheOpenAiSdkScriptPasses) {
  TinyHub hub;
  const auto script = std::string(DADID_SOURCE_DIR) + "/slm/tests/openai_sdk/openai_sdk_test.mjs";
  // The script is handed the server's whole command line, so no server is started here, and the
  // exit code is the only result. Its output is printed on failure because it names the check that
  // broke.
  const auto r = run_program(QX_SLM_NODE,
                             {script, bin_path("qx-slm"), "serve", "--cpu", "--qwen-revision", TinyHub::qwen_revision(),
                              "--nomic-revision", TinyHub::nomic_revision(), "--port",
                              std::to_string(dadid::testing::closed_loopback_port())},
                             hub.env());
  EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << r.err;
}

namespace {

// Reads and rewrites a hub's JSON files before a server starts on them. A file that does not parse
// throws, which ends the test instead of leaving the model files unedited.
nlohmann::json read_json(const std::filesystem::path& p) { return nlohmann::json::parse(dadid::testing::read_file(p)); }
void write_json(const std::filesystem::path& p, const nlohmann::json& j) { dadid::testing::write_file(p, j.dump()); }

// The first `n` words of the repeated pattern, without a space at the end. The pattern must not be
// empty, must end in a space and must average at most four bytes a word with its space. The
// default has 6 words in 21 bytes, so n = 40 builds 8 copies, 168 bytes with 48 words, and cuts
// them to 40.
std::string repeated_words(std::size_t n, const std::string& pattern = "the cat sat on a mat ") {
  std::string out;
  while (out.size() < n * 4) out += pattern;
  // Whole words only: `n` of them.
  std::size_t words = 0, at = 0;
  // Stops one past the space that ends the last word, hence the at - 1 below. For n = 1, at is 4
  // after "the " and three letters are returned; for n = 0 nothing is scanned and the result is
  // empty.
  for (; at < out.size() && words < n; ++at) {
    if (out[at] == ' ') ++words;
  }
  return out.substr(0, at == 0 ? 0 : at - 1);
}

// Cuts before the n-th space. A text of `n` words or fewer comes back whole, because the search
// then runs off its end.
std::string first_words(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t w = 0; w < n && at != std::string::npos; ++w) at = text.find(' ', at + 1);
  return at == std::string::npos ? text : text.substr(0, at);
}

// A server on `hub`, loaded.
struct Served {
  // Blocks until the server has both loaded its models and begun to listen, and leaves the outcome
  // in `loaded`, which a test must assert before it sends anything. The hub has to outlive this
  // object, as the server is started on the hub's environment; the tests declare the hub first for
  // that.
  explicit Served(const TinyHub& hub, std::vector<std::string> more = {"--cpu"})
      : port(dadid::testing::closed_loopback_port()), p(bin_path("qx-slm"), serve_args(port, std::move(more)), hub.env()) {
    // Loaded and listening: a port taken meanwhile by another program ends
    // the run after the load.
    loaded = p.wait_for_line(Stream::kOut, "models loaded in", kWait).has_value();
    // The listening line may come before or after the load's.
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Polls the whole output, since the line may already have been printed. The search text
    // includes the quote that opens the JSON string. When time runs out `loaded` turns false,
    // which also ends the loop.
    while (loaded && all_lines(p).find("\"listening on http://") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) loaded = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Must stay declared before the process: members are initialised in this order, and the command
  // line is built from the port.
  std::uint16_t port;
  BackgroundProcess p;
  bool loaded = false;
};

}  // namespace

// One text longer than the encoder's positions is cut as the tokenizer file
// says; with no truncation there it is refused whole, naming the limit, and
// the model never runs on it.
TEST(ServeRealEngines, EmbeddingInputPastThePositionsIsTruncatedOrRefused) {
  const std::string long_text = repeated_words(40);  // 42 tokens with the two markers
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "the tokenizer truncates" : "no truncation in the tokenizer file");
    // The hub runs this callback on its own files, so the shorter limit is in place before the
    // server reads them.
    TinyHub hub([&](const TinyHub& h) {
      auto config = read_json(h.nomic_dir() / "config.json");
      config["n_positions"] = 16;
      write_json(h.nomic_dir() / "config.json", config);
      if (truncate) {
        auto tok = read_json(h.nomic_dir() / "tokenizer.json");
        // 16 tokens include the two markers, which leaves 16 - 2 = 14 words at one token each;
        // that is where the 14 in the comparison below comes from.
        tok["truncation"] = {{"max_length", 16}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}};
        write_json(h.nomic_dir() / "tokenizer.json", tok);
      }
    });
    Served s(hub);
    ASSERT_TRUE(s.loaded) << all_lines(s.p);
    const auto r = curl(s.port, "/v1/embeddings",
                        nlohmann::json{{"model", "nomic-embed-text"}, {"input", {"hello world", long_text}}}.dump());
    if (!truncate) {
      EXPECT_EQ(r.status, 400) << r.body;
      const auto j = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      // Inputs are numbered from 0, so the long text, second in the request, is input 1. The short
      // text before it fits, yet the request is refused as a whole.
      EXPECT_EQ(j["error"]["message"], "input 1 has 42 tokens, more than the model's limit of 16") << r.body;
      EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      // The cut text is the first 14 words: its vector is that of those
      // words, in a batch of the same shape.
      const auto cut = curl(s.port, "/v1/embeddings",
                            nlohmann::json{{"model", "nomic-embed-text"},
                                           {"input", {"hello world", first_words(long_text, 14)}}}.dump());
      ASSERT_EQ(cut.status, 200) << cut.body;
      EXPECT_EQ(floats(nlohmann::json::parse(r.body)["data"][1]["embedding"]),
                floats(nlohmann::json::parse(cut.body)["data"][1]["embedding"]));
      // Checks that the equality above means something: the cut text's vector must differ from the
      // one for "hello world" in the same batch.
      EXPECT_NE(floats(nlohmann::json::parse(r.body)["data"][1]["embedding"]),
                floats(nlohmann::json::parse(cut.body)["data"][0]["embedding"]));
    }
    // A text that fits is embedded either way.
    EXPECT_EQ(curl(s.port, "/v1/embeddings", R"({"model":"nomic-embed-text","input":"hello world"})").status, 200);
    s.p.send_signal(SIGTERM);
    EXPECT_EQ(s.p.wait(kWait), 0);
  }
}

// Work far longer than any wait below: texts at the encoder's trained
// length, on the served model's 8,192 positions (whose request limit takes
// them all). A client that leaves frees the engine for the next request, and
// a shutdown stops the work rather than waiting for it.
TEST(ServeRealEngines, LongEmbeddingWorkStopsWhenItsClientLeavesAndAtShutdown) {
  TinyHub hub([](const TinyHub& h) {
    auto config = read_json(h.nomic_dir() / "config.json");
    config["n_positions"] = 8192;
    write_json(h.nomic_dir() / "config.json", config);
  });
  // 120 texts of 2,000 words, about 240,000 tokens. Each is 2,002 tokens with its markers, well
  // under the 8,192 positions, so none is refused for its length.
  const nlohmann::json big{{"model", "nomic-embed-text"},
                           {"input", std::vector<std::string>(120, repeated_words(2000))}};
  const std::string body = big.dump();
  // Sends the request without reading an answer, which curl() could not do, as it returns only
  // when the answer is complete. The caller owns the connection and so decides when the client
  // leaves.
  const auto send_big = [&](std::uint16_t port) {
    auto c = std::make_unique<dadid::testing::RawHttpConnection>(port);
    EXPECT_TRUE(c->send("POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return c;
  };
  Served s(hub);
  ASSERT_TRUE(s.loaded) << all_lines(s.p);
  {
    auto c = send_big(s.port);
    // Gives the server time to take the request and start on it, so that the client leaves during
    // the work and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }  // the client leaves
  // Runs on another thread because curl() blocks, which lets the wait below have its own limit.
  // The future's destructor still waits for curl, so a failed assertion returns only after that
  // request has ended.
  auto small = std::async(std::launch::async, [&] {
    return curl(s.port, "/v1/embeddings", R"({"model":"nomic-embed-text","input":"hello world"})");
  });
  ASSERT_EQ(small.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the departed client's work went on";
  EXPECT_EQ(small.get().status, 200);

  // Shutdown in the middle of the work: the client gets its 503.
  auto c = send_big(s.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.p.send_signal(SIGTERM);
  // The connection is still open here, so the answer to the interrupted request can be read before
  // the exit code is checked.
  const auto r = c->read_response(false, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(s.p.wait(std::chrono::seconds(20)), 0) << "the work held the exit";
}

// Sampling values outside their ranges are refused naming the field and its
// range, and the ends of each range are taken. A prompt with more tokens than
// the model has positions is refused naming both, streamed or not, before
// any generation; one that fills them exactly is answered. A generation that
// runs out of model positions returns what it made, with finish reason
// "length", streamed or not.
TEST(ServeRealEngines, ChatValuesPastTheirRangeAndTheModelsPositions) {
  TinyHub hub([](const TinyHub& h) {
    auto config = read_json(h.qwen_dir() / "config.json");
    config["max_position_embeddings"] = 96;
    write_json(h.qwen_dir() / "config.json", config);
  });
  Served s(hub);
  ASSERT_TRUE(s.loaded) << all_lines(s.p);
  // Checks that a reply is an error of type invalid_request_error and returns its message, or an
  // empty string if the body has another shape. The printed body is cut to 300 characters.
  const auto refusal = [](const Reply& r) {
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    const bool error = j.is_object() && j.contains("error") && j["error"].is_object();
    EXPECT_TRUE(error && j["error"].value("type", "") == "invalid_request_error") << r.body.substr(0, 300);
    return error ? j["error"].value("message", "") : "";
  };

  struct Value {
    std::string field;
    // Number as literal text, pasted into the request unchanged, so that a value such as 1e39
    // reaches the server exactly as written.
    std::string json;
    bool taken;
  };
  // The wording expected after "must be" in a refusal. The lower end of top_p is excluded, which
  // is why 0 is refused for it in the table below but taken for temperature.
  const std::map<std::string, std::string> ranges{{"temperature", "between 0 and 2"},
                                                  {"top_p", "greater than 0 and at most 1"},
                                                  {"frequency_penalty", "between -2 and 2"},
                                                  {"presence_penalty", "between -2 and 2"}};
  // Covers the ends of the ranges and values beyond them. 1e39 is a valid double but lies past the
  // largest float, about 3.4e38, so it would become infinity if it were narrowed before the range
  // check.
  const Value values[] = {
      {"temperature", "-1", false},        {"temperature", "0", true},           {"temperature", "2", true},
      {"temperature", "2.01", false},      {"temperature", "1e39", false},       {"top_p", "-1", false},
      {"top_p", "0", false},               {"top_p", "0.5", true},               {"top_p", "1", true},
      {"top_p", "5", false},               {"top_p", "-1e39", false},            {"frequency_penalty", "1e39", false},
      {"frequency_penalty", "-2", true},   {"frequency_penalty", "2.5", false},  {"presence_penalty", "-3", false},
      {"presence_penalty", "2", true},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.field + " " + v.json);
    const auto r = curl(s.port, "/v1/chat/completions",
                        R"({"model":"qwen3-0.6b","max_tokens":1,")" + v.field + "\":" + v.json +
                            R"(,"messages":[{"role":"user","content":"hi"}]})");
    if (v.taken) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(refusal(r), v.field + " must be " + ranges.at(v.field));
    }
  }

  // The prompt's tokens as the model's own tokenizer counts them.
  auto tokenizer = qx_slm::tokenizer::Tokenizer::from_file(hub.qwen_dir() / "tokenizer.json");
  ASSERT_TRUE(tokenizer.has_value());
  // Rebuilds the prompt the server makes from a list of user messages and counts its tokens; "
  // /no_think" goes on the last message only. It has to follow the server's template, because the
  // refusals below are compared with this count. A failed encoding counts as 0.
  const auto tokens = [&](const std::vector<std::string>& users) {
    std::string prompt;
    for (std::size_t i = 0; i < users.size(); ++i) {
      prompt += "<|im_start|>user\n" + users[i] + (i + 1 == users.size() ? " /no_think" : "") + "<|im_end|>\n";
    }
    prompt += "<|im_start|>assistant\n";
    const auto enc = tokenizer->encode(prompt, true);
    return enc ? enc->ids.size() : 0;
  };
  const auto chat_of = [](const std::vector<std::string>& users, bool stream) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& u : users) messages.push_back({{"role", "user"}, {"content", u}});
    nlohmann::json body{{"model", "qwen3-0.6b"}, {"max_tokens", 4}, {"messages", messages}};
    if (stream) body["stream"] = true;
    return body.dump();
  };
  // Letters added one at a time until the prompt has exactly 96 tokens, then 97.
  std::optional<std::string> fits, over;
  // The length is searched for and not computed, since one more letter need not mean one more
  // token. `fits` ends as the last text tried with 96 tokens before the first with 97.
  for (std::size_t n = 1; n < 200 && !over; ++n) {
    const std::string text(n, 'x');
    const auto count = tokens({text});
    if (count == 96) fits = text;
    if (count == 97) over = text;
  }
  ASSERT_TRUE(fits && over) << "no length gives 96 and 97 tokens";
  const auto exact = curl(s.port, "/v1/chat/completions", chat_of({*fits}, false));
  ASSERT_EQ(exact.status, 200) << exact.body;
  const auto usage = nlohmann::json::parse(exact.body)["usage"];
  EXPECT_EQ(usage["prompt_tokens"], 96);
  // The prompt takes all 96 positions, and the output at the last one still gives a token. That
  // token has no position to be fed back into, so generation stops at 1 although max_tokens is 4.
  EXPECT_EQ(usage["completion_tokens"], 1);

  std::string hellos;
  for (int i = 0; i < 40000; ++i) hellos += "hello ";
  // Three ways past the limit: a single token too many, one message of 40,000 words, and 10,000
  // short messages. Each must be refused with its exact count.
  const std::vector<std::vector<std::string>> too_long{{*over}, {hellos}, std::vector<std::string>(10000, "hi")};
  for (const auto& users : too_long) {
    const auto count = tokens(users);
    SCOPED_TRACE(std::to_string(users.size()) + " messages, " + std::to_string(count) + " tokens");
    for (const bool stream : {false, true}) {
      const auto r = curl(s.port, "/v1/chat/completions", chat_of(users, stream));
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
      EXPECT_EQ(refusal(r),
                "the prompt has " + std::to_string(count) + " tokens, more than the model's limit of 96");
    }
  }

  const std::string msg = R"("messages":[{"role":"user","content":"hi"}])";
  const auto whole = curl(s.port, "/v1/chat/completions",
                          R"({"model":"qwen3-0.6b","max_tokens":100000,"temperature":0,)" + msg + "}");
  ASSERT_EQ(whole.status, 200) << whole.body << all_lines(s.p);
  const auto c = nlohmann::json::parse(whole.body);
  const auto prompt = c["usage"]["prompt_tokens"].get<std::size_t>();
  const auto made = c["usage"]["completion_tokens"].get<std::size_t>();
  EXPECT_EQ(c["choices"][0]["finish_reason"], "length") << whole.body;
  // The last token made is never fed back, so it needs no position: prompt tokens plus tokens made
  // less one equals 96. The full prompt above gives the same sum, 96 + 1.
  EXPECT_EQ(prompt + made, 97u) << "every position used, the last token sampled from it";

  const auto stream = curl(s.port, "/v1/chat/completions",
                           R"({"model":"qwen3-0.6b","stream":true,"max_tokens":100000,"temperature":0,)" + msg + "}");
  ASSERT_EQ(stream.status, 200) << stream.body;
  EXPECT_NE(stream.body.find(R"("finish_reason":"length")"), std::string::npos) << stream.body;
  // The stream must not also report "stop", which would present the cut answer as a finished one.
  EXPECT_EQ(stream.body.find(R"("finish_reason":"stop")"), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find("data: [DONE]"), std::string::npos) << stream.body;
  s.p.send_signal(SIGTERM);
  EXPECT_EQ(s.p.wait(kWait), 0);
}

// Loads that cannot succeed end in the probes' Failed state with the cause
// in the log, and inference says the load failed.
TEST(ServeRealEngines, LoadsThatCannotSucceedFail) {
  struct Case {
    std::string what;
    std::function<void(const TinyHub&)> spoil;  // on the cache, after it is made
    std::string cause;
  };
  // Finds the embedding model's weights in the cache; the "nomic" test on the path tells them from
  // the chat model's file of the same name. A cache entry may be a link, so the real file behind
  // it is returned for the cases to damage.
  const auto weight_blob = [](const TinyHub& h) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(h.hf_home() / "hub")) {
      const auto& path = e.path();
      if (path.filename() == "model.safetensors" && path.string().find("nomic") != std::string::npos) {
        return std::filesystem::canonical(path);
      }
    }
    ADD_FAILURE() << "no cached weight file";
    return std::filesystem::path();
  };
  const Case cases[] = {
      {"an empty cache with the hub unreachable",
       [](const TinyHub& h) { std::filesystem::remove_all(h.hf_home()); }, "failed to download tokenizer.json"},
      {"a weight file of garbage", [&](const TinyHub& h) {
         // Read as a safetensors header length, the first eight bytes are 2^64 - 1, far more than
         // the 4,096 bytes of the file.
         dadid::testing::write_file(weight_blob(h), std::string(4096, '\xff'));
       }, "safetensors"},
      {"a weight file cut short", [&](const TinyHub& h) {
         const auto blob = weight_blob(h);
         // Half the file keeps a plausible beginning, but what its header describes now reaches
         // past the end.
         std::filesystem::resize_file(blob, std::filesystem::file_size(blob) / 2);
       }, "safetensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its hub, so each gets a new one, and the damage is done before the server
    // starts.
    TinyHub hub;
    c.spoil(hub);
    const auto port = dadid::testing::closed_loopback_port();
    // Started directly and not through Served, whose constructor waits for a successful load.
    BackgroundProcess p(bin_path("qx-slm"), serve_args(port, {"--cpu"}), hub.env());
    ASSERT_TRUE(p.wait_for_line(Stream::kOut, "model load failed", kWait)) << all_lines(p);
    const std::string logs = all_lines(p);
    EXPECT_NE(logs.find(c.cause), std::string::npos) << logs;
    EXPECT_EQ(curl(port, "/health").status, 503);
    EXPECT_EQ(curl(port, "/startup").body,
              R"({"status":"failed","error":"model load failed","models":{"qwen":"unavailable","nomic":"unavailable"}})");
    const auto chat = curl(port, "/v1/chat/completions", R"({"model":"qwen3-0.6b","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(chat.status, 503);
    EXPECT_NE(chat.body.find("model load failed"), std::string::npos) << chat.body;
    // A failed load leaves the process running to answer its probes, so it still has to be stopped
    // by the signal, and it exits with 0 as after a good load.
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait(kWait), 0);
  }
}
