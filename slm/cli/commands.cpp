/*
 * Carries out a parsed command line. dispatch picks the handler from the command field, with text
 * generation as the fallback when it is empty. Generation and embedding follow the same path:
 * resolve the model files, load an engine from them, run it on the prepared text and print the
 * outcome. Errors travel back as Result values, and the first one ends the command. Output here
 * goes through stdio, with explicit flushes where text has to appear before slow work starts.
 */
#include "slm/cli/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "slm/engines/nomic_engine.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/hub/model_files.hpp"
#include "slm/cli/models.hpp"
#include "slm/server/serve.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::cli {

namespace {

// Inherits the call operators of several lambdas as one overload set, so that std::visit picks the
// lambda matching the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Standard output through stdio, so that streamed pieces and the lines
// around them keep their order; a failed write ends the command.
Result<void> print(std::string_view text) {
  if (text.empty()) return {};
  // A short count means failure. Because stdio buffers, success only says the text was taken in,
  // so callers flush when it must be visible.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return fail("cannot write to standard output");
  }
  return {};
}

// The vector extensions the tensor kernels use. They are chosen when the
// program runs, so the compiler's flags for this file say nothing about them.
std::string extensions_line() {
  // Both wide kernel sets need AVX and F16C.
  const bool avx = tensor::active_isa() != tensor::Isa::Scalar;
  // One runtime answer feeds both fields, so avx and f16c print the same value.
  const bool f16c = avx;
#if defined(__ARM_NEON)
  // Unlike avx, this and simd128 are settled by the build target's macros.
  constexpr bool neon = true;
#else
  constexpr bool neon = false;
#endif
#if defined(__wasm_simd128__)
  constexpr bool simd128 = true;
#else
  constexpr bool simd128 = false;
#endif
  return fmt::format("avx: {}, neon: {}, simd128: {}, f16c: {}\n", avx, neon, simd128, f16c);
}

// The steady clock keeps the figure right when the system time is changed meanwhile.
std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return server::format_elapsed(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

// An absent option stays absent, but an empty string becomes an empty path, which still counts as
// given.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

std::optional<std::vector<std::filesystem::path>> weight_paths(const std::optional<std::string>& list) {
  if (!list) return std::nullopt;
  return split_weight_files(*list);
}

}  // namespace

// "a,,b" gives "a", "" and "b", and an empty list gives one empty path, so the result has at least
// one element.
std::vector<std::filesystem::path> split_weight_files(std::string_view list) {
  std::vector<std::filesystem::path> paths;
  for (;;) {
    const auto comma = list.find(',');
    paths.emplace_back(std::string(list.substr(0, comma)));
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return paths;
}

std::string generation_prompt(const Cli& cli) {
  // value_or returns a temporary; binding it to a const reference keeps it alive until the
  // function ends.
  const std::string& prompt = cli.prompt.value_or("");
  if (cli.no_chat_template) return prompt;
  // With the prompt "Hi" and no --thinking, the user turn reads "Hi /no_think". The assistant turn
  // is opened but not closed, so the model continues from there.
  return "<|im_start|>user\n" + prompt + (cli.thinking ? " /think" : " /no_think") +
         "<|im_end|>\n<|im_start|>assistant\n";
}

std::string embedding_text(const EmbedArgs& args) {
  // Tests presence, not content: an empty --prefix still switches off the task prefix. Nothing is
  // put between the two parts, so any space must be in the prefix itself.
  if (args.prefix) return *args.prefix + args.prompt;
  if (args.task == EmbedTask::Query) return "search_query: " + args.prompt;
  if (args.task == EmbedTask::Document) return "search_document: " + args.prompt;
  return args.prompt;
}

Result<void> run_generate(const Cli& cli) {
  // Checked first, so that a missing prompt fails before any model file is resolved.
  if (!cli.prompt) return fail("--prompt is required for text generation");
  std::string head = extensions_line();
  head += fmt::format("temp: {:.2f} repeat-penalty: {:.2f} repeat-last-n: {}\n", cli.temperature.value_or(0.0),
                      cli.repeat_penalty, cli.repeat_last_n);
  if (auto ok = print(head); !ok) return ok;
  // Shows the settings before the slow load begins.
  std::fflush(stdout);

  // Started before the files are resolved, so the reported load time includes that step.
  const auto load_start = std::chrono::steady_clock::now();
  // Filled by position: tokenizer, weights, config.
  const hub::LocalFiles local{as_path(cli.tokenizer_file), weight_paths(cli.weight_files), as_path(cli.config_file)};
  DADID_ASSIGN_OR_RETURN(auto files,
                         hub::resolve_model_files(cli.model_id, cli.revision, local, hub::WeightLayout::kMaybeSharded));
  engines::QwenLoadOptions load;
  load.tokenizer_file = std::move(files.tokenizer);
  load.config_file = std::move(files.config);
  load.weight_files = std::move(files.weights);
  load.adapter_path = cli.adapter_path;
  load.cpu = cli.cpu;
  DADID_ASSIGN_OR_RETURN(auto engine, engines::QwenEngine::load(std::move(load)));
  if (auto ok = print("model: " + cli.model_id + "\nloaded model in " + elapsed_since(load_start) + "\n"); !ok) {
    return ok;
  }

  const std::string prompt = generation_prompt(cli);
  GenerateParams params;
  params.temperature = cli.temperature;
  params.top_p = cli.top_p;
  // Without --top-k the default of GenerateParams stays in force.
  if (cli.top_k) params.top_k = static_cast<std::size_t>(*cli.top_k);
  params.sample_len = static_cast<std::size_t>(cli.sample_len);
  params.repeat_last_n = static_cast<std::size_t>(cli.repeat_last_n);
  params.seed = cli.seed;
  params.repeat_penalty = cli.repeat_penalty;

  // The clock starts before the prompt is echoed and processed, so the token rate covers more than
  // pure generation.
  const auto gen_start = std::chrono::steady_clock::now();
  if (auto ok = print(prompt); !ok) return ok;
  std::fflush(stdout);
  Result<void> write_failure;
  auto counts = engine.generate_streaming(prompt, params, [&](std::string_view piece) {
    // Keeps the first write failure and prints no piece after it; the failure is returned once the
    // engine call is over.
    if (write_failure) write_failure = print(piece);
    (void)std::fflush(stdout);
    return true;
  });
  // An engine error takes precedence over a write failure.
  if (!counts) return std::unexpected(std::move(counts.error()));
  if (!write_failure) return write_failure;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count();
  // 128 tokens in 4 seconds print as 32.00 token/s; the test avoids dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(counts->second) / seconds : 0.0;
  return print(fmt::format("\n{} tokens generated ({:.2f} token/s)\n", counts->second, rate));
}

Result<void> run_embed(const EmbedArgs& args) {
  const auto load_start = std::chrono::steady_clock::now();
  std::optional<std::vector<std::filesystem::path>> weight;
  // Taken as one path, with no splitting at commas, unlike --weight-files.
  if (args.weight_file) weight.emplace({std::filesystem::path(*args.weight_file)});
  const hub::LocalFiles local{as_path(args.tokenizer_file), std::move(weight), as_path(args.config_file)};
  DADID_ASSIGN_OR_RETURN(auto files,
                         hub::resolve_model_files(args.model_id, args.revision, local, hub::WeightLayout::kSingle));
  engines::NomicLoadOptions load;
  load.tokenizer_file = std::move(files.tokenizer);
  load.config_file = std::move(files.config);
  load.weight_file = std::move(files.weights.front());
  load.cpu = args.cpu;
  DADID_ASSIGN_OR_RETURN(auto engine, engines::NomicEngine::load(std::move(load)));
  if (auto ok = print("model: " + args.model_id + "\nloaded model in " + elapsed_since(load_start) + "\n"); !ok) {
    return ok;
  }

  const std::vector<std::string> texts{embedding_text(args)};
  const auto embed_start = std::chrono::steady_clock::now();
  auto vectors = engine.embed(texts);
  // Measured before the checks and the formatting, so that it covers the embed call alone.
  const std::string took = elapsed_since(embed_start);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  // Guards the front() call below, which needs at least one vector.
  if (vectors->empty()) return fail("no embedding");
  const std::vector<float>& v = vectors->front();

  std::string out;
  if (args.json) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      dadid::json::append_float(out, v[i]);
    }
    out += "]\n";
  } else {
    out += fmt::format("dims: {}  computed in {}\nembedding (first 10):\n", v.size(), took);
    // The size test comes along with the limit of ten because a vector may be shorter.
    for (std::size_t i = 0; i < v.size() && i < 10; ++i) out += fmt::format("  [{}] {:.6f}\n", i, v[i]);
  }
  return print(out);
}

Result<void> run_serve(ServeArgs args) { return server::run(std::move(args)); }

// std::visit needs a handler for each alternative, so a new command type in CliCommand does not
// compile until it is handled here. The inner visit does the same for pull and status.
Result<void> dispatch(const Cli& cli) {
  if (!cli.command) return run_generate(cli);
  return std::visit(Overloaded{
                        [](const EmbedArgs& a) { return run_embed(a); },
                        [](const ModelsCommand& m) {
                          return std::visit(Overloaded{
                                                [](const ModelsPull& p) { return run_models_pull(p.json, p.quiet); },
                                                [](const ModelsStatus& s) { return run_models_status(s.json); },
                                            },
                                            m);
                        },
                        [](const ServeArgs& a) { return run_serve(a); },
                    },
                    *cli.command);
}

}  // namespace qx_slm::cli
