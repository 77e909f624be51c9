// Text generation and embed through the built binary on the tiny generated
// models in a hub cache at the pinned revisions; what the binary prints is
// checked against the same engines run in this process.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "dadid_testing/run.hpp"
#include "slm/server/tests/tiny_hub.hpp"

using dadid::testing::bin_path;
using dadid::testing::run_program;
using qx_slm::testing::TinyHub;

namespace {

// The ids the commands use when --model-id is not given, and so the names their "model: " line
// must show.
const char* kQwenId = "Qwen/Qwen3-0.6B";
const char* kNomicId = "nomic-ai/nomic-embed-text-v1.5";

// Builds the first line that text generation prints. It depends on the machine, so it is worked
// out at run time and not written down as a constant.
std::string extensions_line() {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  // What this processor offers the wide kernels, asked here directly: the
  // line reports the kernels in use, not the flags a file was compiled with.
  __builtin_cpu_init();
  // The wide kernels need all three features at once, and both avx and f16c report this one
  // answer. A processor with AVX2 and F16C but no FMA therefore gives "avx: false" and "f16c:
  // false".
  const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  const bool avx = wide;
#if defined(__ARM_NEON)
  const bool neon = true;
#else
  const bool neon = false;
#endif
  const bool f16c = wide;
  return std::string("avx: ") + b(avx) + ", neon: " + b(neon) + ", simd128: false, f16c: " + b(f16c) + "\n";
}

// Takes the "model: " and "loaded model in " lines off the front of `out`.
void expect_model_lines(std::string& out, const std::string& model_id) {
  // The load time differs from run to run, so only its shape is matched: a number and a unit. The
  // two escaped bytes are the UTF-8 form of the micro sign in "µs".
  static const std::regex lines("model: ([^\n]*)\nloaded model in [0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)\n");
  std::smatch m;
  // match_continuous ties the match to the front of the text. On failure ASSERT leaves only this
  // helper, and the calling test goes on with out unchanged.
  ASSERT_TRUE(std::regex_search(out, m, lines, std::regex_constants::match_continuous)) << out;
  EXPECT_EQ(m[1].str(), model_id);
  // The match refers to characters inside out, so the id above is read before this erase makes
  // those positions invalid.
  out.erase(0, static_cast<std::size_t>(m.length(0)));
}

// For each case the engine is run here with the same prompt and settings, then the binary is run,
// and its output is taken apart from front to back: header, model lines, prompt with text, count.
TEST(GenerateCommand, PrintsTheHeaderThePromptTheStreamedTextAndTheCount) {
  TinyHub hub;
  // The prompt as the chat template wraps "hi". It ends with the assistant's turn left open for
  // the model to continue, and carries /no_think unless --thinking is given.
  const std::string chat_hi = "<|im_start|>user\nhi /no_think<|im_end|>\n<|im_start|>assistant\n";
  // The arguments and the values they should lead to are written out separately. cpu, prompt and
  // params must be changed together with args, or the two runs compare different generations.
  struct Case {
    std::vector<std::string> args;
    bool cpu;
    std::string settings_line;
    std::string prompt;
    qx_slm::GenerateParams params;
  };
  // No temperature is set, which the header shows as 0.00. The seed stays 0 here while the command
  // line defaults to 299792458, so these cases match only if the seed has no influence without a
  // temperature.
  qx_slm::GenerateParams greedy5;
  greedy5.sample_len = 5;
  qx_slm::GenerateParams none = greedy5;
  none.sample_len = 0;
  // Mirrors the options of the "Hey" case one by one, with every value different from its default.
  qx_slm::GenerateParams sampled;
  sampled.sample_len = 6;
  sampled.temperature = 0.7;
  sampled.top_k = 40;
  sampled.seed = 7;
  sampled.repeat_penalty = 1.0f;
  sampled.repeat_last_n = 8;
  qx_slm::GenerateParams think = greedy5;
  think.sample_len = 3;
  const std::vector<Case> cases = {
      {{"--cpu", "--prompt", "hi", "-n", "5"}, true, "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n", chat_hi,
       greedy5},
      // Without --cpu: the stand-in for the GPU.
      {{"--prompt", "hi", "-n", "5"}, false, "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n", chat_hi, greedy5},
      {{"--cpu", "--prompt", "hi", "-n", "0"}, true, "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n", chat_hi,
       none},
      {{"--cpu", "--prompt", "Hey", "-n", "6", "--temperature", "0.7", "--top-k", "40", "--seed", "7",
        "--repeat-penalty", "1", "--repeat-last-n", "8", "--revision", TinyHub::qwen_revision()},
       true, "temp: 0.70 repeat-penalty: 1.00 repeat-last-n: 8\n", "<|im_start|>user\nHey /no_think<|im_end|>\n<|im_start|>assistant\n",
       sampled},
      {{"--cpu", "--prompt", "hi", "-n", "3", "--thinking"}, true,
       "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n",
       "<|im_start|>user\nhi /think<|im_end|>\n<|im_start|>assistant\n", think},
      // --thinking has no effect on a raw prompt.
      {{"--cpu", "--prompt", "hi", "-n", "3", "--thinking", "--no-chat-template"}, true,
       "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n", "hi", think},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Loaded afresh for each case, on the same device choice as the command, since the two devices
    // use different number formats.
    auto expected = hub.load_qwen(c.cpu).generate(c.prompt, c.params);
    ASSERT_TRUE(expected) << expected.error().report();

    // The hub's environment leads the binary to the same tiny models that were loaded here.
    const auto r = run_program(bin_path("qx-slm"), c.args, hub.env());
    ASSERT_EQ(r.exit_code, 0) << shown << "\n" << r.err;
    std::string out = r.out;
    ASSERT_TRUE(out.starts_with(extensions_line() + c.settings_line)) << shown << "\n" << out;
    out.erase(0, extensions_line().size() + c.settings_line.size());
    expect_model_lines(out, kQwenId);
    // The prompt, the text right after it, and the count on a line of its own.
    ASSERT_TRUE(out.starts_with(c.prompt + expected->text + "\n")) << shown << "\n" << out;
    // The extra one is the newline that ends the generated text.
    out.erase(0, c.prompt.size() + expected->text.size() + 1);
    // regex_match must consume all that is left, so nothing may follow the count line. The rate
    // has exactly two decimals.
    const std::regex count("([0-9]+) tokens generated \\(([0-9]+\\.[0-9]{2}) token/s\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, count)) << shown << "\n" << out;
    EXPECT_EQ(std::stoul(m[1].str()), expected->generated_tokens) << shown;
    // With no tokens the rate is printed as 0.00, so the check for a positive rate applies only to
    // the other cases.
    if (c.params.sample_len == 0) {
      EXPECT_EQ(out, "0 tokens generated (0.00 token/s)\n");
    } else {
      EXPECT_GT(std::stod(m[2].str()), 0.0) << shown;
    }
  }
}

TEST(GenerateCommand, ALoadFailureEndsAfterTheHeaderWithTheEngineError) {
  TinyHub hub;
  const auto r = run_program(bin_path("qx-slm"), {"--cpu", "--prompt", "hi", "--model-id", "test/absent"}, hub.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, extensions_line() + "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n");
  // The newline in the expected text ends the message there: causes may follow on later lines, but
  // the first line is exact.
  EXPECT_TRUE(r.err.starts_with("Error: failed to download tokenizer.json for test/absent\n")) << r.err;

  // A revision the cache does not hold is not taken from another one.
  const auto other = run_program(bin_path("qx-slm"), {"--cpu", "--prompt", "hi", "--revision", std::string(40, 'f')},
                                 hub.env());
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("Error: failed to download"), std::string::npos) << other.err;
}

TEST(EmbedCommand, TextAndJsonOutputWithThePrefixRules) {
  TinyHub hub;
  const auto engine = hub.load_nomic(true);
  // Embeds one text in this process. ASSERT cannot be used in a function that returns a value, so
  // a failure is recorded by EXPECT and gives an empty vector, which the size check in the loop
  // then stops on.
  const auto embed = [&](const std::string& text) {
    const std::vector<std::string> texts{text};
    auto v = engine.embed(texts);
    EXPECT_TRUE(v) << v.error().report();
    return v ? v->front() : std::vector<float>{};
  };
  struct Case {
    std::vector<std::string> args;
    std::string embedded;
  };
  // A task chooses a fixed prefix. An explicit --prefix replaces it and is used exactly as given,
  // with the trailing blank of "hello " kept.
  const std::vector<Case> cases = {
      {{"--prompt", "the cat sat"}, "the cat sat"},
      {{"--prompt", "the cat sat", "--task", "query"}, "search_query: the cat sat"},
      {{"--prompt", "the cat sat", "--task", "document"}, "search_document: the cat sat"},
      {{"--prompt", "the cat sat", "--task", "query", "--prefix", "hello "}, "hello the cat sat"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const std::vector<float> want = embed(c.embedded);
    // The tiny model's vector width, also expected in the "dims: 48" line. It guarantees the ten
    // values read below.
    ASSERT_EQ(want.size(), 48u);

    std::vector<std::string> args{"embed", "--cpu"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto text = run_program(bin_path("qx-slm"), args, hub.env());
    ASSERT_EQ(text.exit_code, 0) << shown << text.err;
    std::string out = text.out;
    expect_model_lines(out, kNomicId);
    const std::regex dims("dims: 48  computed in [0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)\nembedding \\(first 10\\):\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, dims, std::regex_constants::match_continuous)) << shown << out;
    out.erase(0, static_cast<std::size_t>(m.length(0)));
    std::string rows;
    for (int i = 0; i < 10; ++i) {
      char line[64];
      // The buffer is ample because the vectors have unit length: a row such as "  [9]
      // -0.123456\n" takes 16 characters.
      std::snprintf(line, sizeof line, "  [%d] %.6f\n", i, static_cast<double>(want[static_cast<std::size_t>(i)]));
      rows += line;
    }
    EXPECT_EQ(out, rows) << shown;

    // The same arguments again with --json added. The model lines still come first, so they are
    // removed before the rest is parsed.
    args.push_back("--json");
    const auto json = run_program(bin_path("qx-slm"), args, hub.env());
    ASSERT_EQ(json.exit_code, 0) << shown << json.err;
    out = json.out;
    expect_model_lines(out, kNomicId);
    ASSERT_TRUE(out.ends_with("]\n")) << out;
    // The array is compact, without a blank between values.
    EXPECT_EQ(out.find(' '), std::string::npos) << out;
    const auto values = nlohmann::json::parse(out);
    ASSERT_EQ(values.size(), want.size());
    double norm = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Shortest text that reads back to the same float.
      EXPECT_EQ(values[i].get<float>(), want[i]) << shown << " at " << i;
      // Summed in double, so that the tolerance below covers the float rounding of the vector and
      // not that of this sum.
      norm += static_cast<double>(want[i]) * want[i];
    }
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  }
  // The prefix really decides: with --task alone the vector differs.
  EXPECT_NE(embed("hello the cat sat"), embed("search_query: the cat sat"));
}

TEST(EmbedCommand, WithoutCpuAndOnALoadFailure) {
  TinyHub hub;
  const auto r = run_program(bin_path("qx-slm"), {"embed", "--prompt", "hello world", "--json"}, hub.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> texts{"hello world"};
  // Loaded without the CPU flag as well, to compare like with like.
  auto want = hub.load_nomic(false).embed(texts);
  ASSERT_TRUE(want);
  std::string out = r.out;
  expect_model_lines(out, kNomicId);
  const auto values = nlohmann::json::parse(out);
  ASSERT_EQ(values.size(), want->front().size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].get<float>(), want->front()[i]);

  const auto bad = run_program(bin_path("qx-slm"), {"embed", "--prompt", "x", "--model-id", "test/absent"}, hub.env());
  EXPECT_EQ(bad.exit_code, 1);
  // Unlike text generation, embed has printed nothing by the time the load fails.
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Error: failed to download")) << bad.err;
}

}  // namespace
