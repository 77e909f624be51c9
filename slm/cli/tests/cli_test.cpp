// The qx-slm command line: exit statuses and streams through the built
// binary, and the parsed values straight from the parser.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/cli/cli.hpp"
#include "slm/cli/commands.hpp"

using dadid::testing::bin_path;
using dadid::testing::run_program;
using qx_slm::cli::Cli;
using qx_slm::cli::EmbedArgs;
using qx_slm::cli::parse_command_line;
using qx_slm::cli::ParseExit;

namespace {

// One run of the binary and what it must leave behind. The two texts are looked for as substrings,
// so they pin the telling part of a message and leave the rest free to change.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // empty: standard output must be empty
  std::string err_has;  // empty: standard error must be empty
};

// Calls the parser in this process, so a test can read the parsed fields and not just an exit
// status. "qx-slm" goes in front as argv[0]. The pointers are collected after that insertion,
// since inserting moves the strings, and they stay valid only while args lives.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qx-slm");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

// Each case starts the real program, so status and both streams are checked together. A rejected
// command line ends with 2, a failure while running with 1, help and version with 0. A missing
// --prompt is 1 at the top level but 2 under embed.
TEST(QxSlmCommandLine, StatusesAndStreamsThroughTheBinary) {
  // The seed cases sit on both sides of the 64-bit limit: 18446744073709551615 parses and gets as
  // far as the failed download (status 1), while one more is refused by the parser (status 2).
  const std::vector<Case> cases = {
      {{}, 1, "", "Error: --prompt is required for text generation\n"},
      {{"-n", "0"}, 1, "", "Error: --prompt is required for text generation\n"},
      // The hub here is an empty cache and a closed port: the header is
      // printed, then the load fails.
      {{"--prompt", "hi", "-n", "0"}, 1, "temp: 0.00 repeat-penalty: 1.10 repeat-last-n: 64\n",
       "Error: failed to download tokenizer.json for Qwen/Qwen3-0.6B\n"},
      {{"--seed", "18446744073709551615", "--prompt", "hi"}, 1, "avx: ", "Error: failed to download"},
      {{"--cpu", "embed", "--prompt", "x"}, 2, "", "unexpected argument 'embed'"},
      {{"--prompt", "x", "models", "status"}, 2, "", "unexpected argument 'models'"},
      {{"embed"}, 2, "", "--prompt is required"},
      {{"embed", "--prompt", "x"}, 1, "", "Error: failed to download"},
      {{"embed", "--prompt", "x", "--task", "Query"}, 2, "", "Query"},
      {{"embed", "--prompt", "x", "--task", "query", "--prefix", "p"}, 1, "", "Error: failed to download"},
      {{"embed", "--prompt", "x", "--version"}, 2, "", "--version"},
      {{"models"}, 2, "", "Usage: qx-slm models"},
      {{"models", "frob"}, 2, "", "frob"},
      {{"--top-k", "-1"}, 2, "", "--top-k"},
      {{"--seed", "18446744073709551616"}, 2, "", "--seed"},
      {{"--seed", "12x"}, 2, "", "--seed"},
      {{"--temperature", "warm"}, 2, "", "--temperature"},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"serve"}, 2, "", "--qwen-revision is required"},
      {{"serve", "--qwen-revision", "a", "--nomic-revision", "b"}, 2, "",
       "revision must be exactly 40 lowercase hexadecimal characters"},
      {{"--version"}, 0, "qx-slm 0.1.0\n", ""},
      {{"-V"}, 0, "qx-slm 0.1.0\n", ""},
      {{"--help"}, 0, "Usage: qx-slm [OPTIONS] [SUBCOMMAND]", ""},
      {{"help", "models", "pull"}, 0, "Usage: qx-slm models pull", ""},
      {{"models", "help", "status"}, 0, "Usage: qx-slm models status", ""},
      {{"embed", "-h"}, 0, "Text to embed", ""},
  };
  // Declared outside the loop so that the directory outlasts every run that points at it.
  dadid::testing::TempDir hf_home;
  const std::map<std::string, std::string> env = {
      {"QX_SLM_ADAPTER_PATH", ""},
      {"HF_HOME", hf_home.path().string()},
      {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port())}};
  for (const auto& c : cases) {
    // The arguments joined by blanks label each failure. The checks are EXPECT, so one bad case
    // does not hide the ones after it.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto r = run_program(bin_path("qx-slm"), c.args, env);
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.err;
    // An empty expectation needs its own comparison: searching for an empty string succeeds at
    // position 0 in any output, so the find below could never fail.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown << "\n" << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << "\n" << r.err;
    }
  }
  // Exactly the report: "Error: " and the message, one newline.
  EXPECT_EQ(run_program(bin_path("qx-slm"), {}).err, "Error: --prompt is required for text generation\n");
}

// Order is checked by starting each search where the previous option was found. An option printed
// before its predecessor is then missed, unless its name turns up again further down.
TEST(QxSlmCommandLine, HelpListsTheOptionsInTheirOrder) {
  auto r = run_program(bin_path("qx-slm"), {"--help"});
  ASSERT_EQ(r.exit_code, 0);
  std::size_t at = 0;
  for (const char* opt : {"--cpu", "--prompt", "--temperature", "--top-p", "--top-k", "--seed", "-n,--sample-len",
                          "--model-id", "--revision", "--tokenizer-file", "--config-file", "--weight-files",
                          "--adapter-path", "--repeat-penalty", "--repeat-last-n", "--no-chat-template", "--thinking",
                          "embed", "models", "serve"}) {
    const auto found = r.out.find(opt, at);
    ASSERT_NE(found, std::string::npos) << opt << "\n" << r.out;
    at = found;
  }
  EXPECT_NE(r.out.find("Local Qwen3 generation and Nomic embeddings on "), std::string::npos);
  // The default seed, which the parser test below expects as well; the help text has to show it.
  EXPECT_NE(r.out.find("299792458"), std::string::npos);
}

// Libraries only inference or downloads use are opened when first called,
// not loaded before main by every command.
TEST(QxSlmCommandLine, HelpLoadsNeitherBlasNorCurl) {
  // With LD_DEBUG=libs the glibc loader writes its library searches to standard error, so a
  // library opened during the run leaves its name in r.err.
  auto r = run_program(bin_path("qx-slm"), {"--help"}, {{"LD_DEBUG", "libs"}});
  ASSERT_EQ(r.exit_code, 0);
  // The loader's trace is there to read.
  ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
  // Parts of names, not full file names: "blas" also catches a libopenblas. Without the libc check
  // above, an absent trace would pass this loop.
  for (const char* lib : {"blas", "gfortran", "quadmath", "libcurl"}) {
    EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << "\n" << r.err;
  }
}

// The environment belongs to the whole process, so each variable is set just before the parses
// that need it and removed afterwards. The first unset keeps a value from the caller's shell out
// of the default checks.
TEST(QxSlmCommandLine, ParsedValuesDefaultsAndTheAdapterFallback) {
  ::unsetenv("QX_SLM_ADAPTER_PATH");
  auto d = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(d));
  // A reference into d, which must stay alive while the fields are read.
  const Cli& cli = std::get<Cli>(d);
  EXPECT_EQ(cli.seed, 299792458u);
  EXPECT_EQ(cli.sample_len, 256u);
  EXPECT_EQ(cli.repeat_penalty, 1.1f);
  EXPECT_EQ(cli.repeat_last_n, 64u);
  EXPECT_EQ(cli.model_id, "Qwen/Qwen3-0.6B");
  EXPECT_EQ(cli.revision, "main");
  // These options have no default value: they stay empty, so that "not given" can be told from any
  // given value.
  EXPECT_FALSE(cli.prompt || cli.temperature || cli.top_p || cli.top_k || cli.adapter_path || cli.command);

  // -n 0 must arrive as 0 and not fall back to the default of 256.
  auto g = std::get<Cli>(parse({"--prompt", "p", "-n", "0", "--top-k", "40", "--temperature", "0.7", "--seed",
                                "18446744073709551615", "--thinking"}));
  EXPECT_EQ(g.prompt.value_or(""), "p");
  EXPECT_EQ(g.sample_len, 0u);
  EXPECT_EQ(g.top_k.value_or(0), 40u);
  // An exact comparison that holds for a double parsed from "0.7"; a value that had passed through
  // a float would come back as about 0.69999999.
  EXPECT_EQ(g.temperature.value_or(0), 0.7);
  EXPECT_EQ(g.seed, 18446744073709551615u);
  EXPECT_TRUE(g.thinking);

  ::setenv("QX_SLM_ADAPTER_PATH", "/from/env", 1);
  EXPECT_EQ(std::get<Cli>(parse({})).adapter_path.value_or(""), "/from/env");
  // The option wins although the variable is still set.
  EXPECT_EQ(std::get<Cli>(parse({"--adapter-path", "/given"})).adapter_path.value_or(""), "/given");
  // Forty times 'c' meets the rule that a revision is exactly 40 lowercase hexadecimal characters;
  // shorter values such as "a" are refused by the command line.
  const std::string rev(40, 'c');
  auto serve = std::get<Cli>(parse({"serve", "--qwen-revision", rev, "--nomic-revision", rev}));
  const auto& args = std::get<qx_slm::cli::ServeArgs>(*serve.command);
  // The serve subcommand falls back to the same variable as the top level.
  EXPECT_EQ(args.adapter_path, "/from/env");
  EXPECT_EQ(args.port, 8080);
  EXPECT_EQ(args.max_inference, 4u);
  EXPECT_EQ(args.host, "127.0.0.1");
  EXPECT_EQ(args.qwen_model_id, "Qwen/Qwen3-0.6B");
  EXPECT_EQ(args.nomic_model_id, "nomic-ai/nomic-embed-text-v1.5");
  EXPECT_FALSE(args.cpu);
  EXPECT_EQ(args.cors_origins, "");
  ::unsetenv("QX_SLM_ADAPTER_PATH");

  // The token variable is read only when the option is absent; "+8" is 8.
  ::setenv("QX_SLM_API_TOKENS", "from-env", 1);
  auto with_env = std::get<Cli>(parse({"serve", "--qwen-revision", rev, "--nomic-revision", rev, "--max-inference",
                                       "+8", "--port", "0", "--cpu"}));
  const auto& e_args = std::get<qx_slm::cli::ServeArgs>(*with_env.command);
  EXPECT_EQ(e_args.api_tokens, "from-env");
  EXPECT_EQ(e_args.max_inference, 8u);
  // Port 0 is accepted as a value of its own and is not replaced by the default 8080; the next
  // parse takes the other end of the range, 65535.
  EXPECT_EQ(e_args.port, 0);
  EXPECT_TRUE(e_args.cpu);
  // The --name=value spelling, with the token variable still set, so this also shows that the
  // option goes first.
  auto given = std::get<Cli>(parse({"serve", "--qwen-revision", rev, "--nomic-revision", rev, "--api-tokens=given",
                                    "--port=65535"}));
  EXPECT_EQ(std::get<qx_slm::cli::ServeArgs>(*given.command).api_tokens, "given");
  EXPECT_EQ(std::get<qx_slm::cli::ServeArgs>(*given.command).port, 65535);
  ::unsetenv("QX_SLM_API_TOKENS");

  auto e = std::get<Cli>(parse({"embed", "--prompt", "x", "--task", "document", "--weight-file", "w"}));
  const auto& embed = std::get<EmbedArgs>(*e.command);
  EXPECT_EQ(embed.task, qx_slm::cli::EmbedTask::Document);
  EXPECT_EQ(embed.weight_file.value_or(""), "w");
  EXPECT_EQ(embed.model_id, "nomic-ai/nomic-embed-text-v1.5");
  // With a subcommand the top-level fields keep their defaults.
  EXPECT_EQ(e.seed, 299792458u);

  auto m = std::get<Cli>(parse({"models", "pull", "--json", "--quiet"}));
  // Two variants are nested: the outer get picks the models command, the inner one its pull
  // action. Either throws if the parser chose something else.
  const auto& pull = std::get<qx_slm::cli::ModelsPull>(std::get<qx_slm::cli::ModelsCommand>(*m.command));
  EXPECT_TRUE(pull.json && pull.quiet);
}

// --weight-files names paths exactly as given: no trimming, empty pieces
// kept (a trailing comma names an empty last path, which then fails to open).
TEST(QxSlmCommandLine, WeightFileListsSplitAtEveryComma) {
  using Paths = std::vector<std::filesystem::path>;
  // A list with n commas gives n + 1 paths: ",," has two commas and yields three empty paths.
  const std::vector<std::pair<std::string, Paths>> cases = {
      {"model.safetensors", {"model.safetensors"}},
      {"a.safetensors,b.safetensors", {"a.safetensors", "b.safetensors"}},
      {"a.safetensors,", {"a.safetensors", ""}},
      {" a , b", {" a ", " b"}},
      {"", {""}},
      {",,", {"", "", ""}},
  };
  for (const auto& [list, want] : cases) EXPECT_EQ(qx_slm::cli::split_weight_files(list), want) << list;
}
