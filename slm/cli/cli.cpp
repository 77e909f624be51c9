/*
 * Turns the argument vector into a Cli record, or into a ParseExit when the run should end there.
 * A scan of the raw words first refuses a subcommand that follows top-level options. CLI11 then
 * parses into local variables, after which help requests and a bare `models` are answered
 * directly. Only then are the locals copied into the record, so that an option nobody gave stays
 * empty in its optional field. The subcommand's own record goes into the command field last, and
 * that field is what later selects the work to run.
 */
#include "slm/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>

namespace qx_slm::cli {

namespace {

constexpr const char* kCpuHelp = "Run on CPU rather than GPU (Metal/CUDA when available)";
constexpr const char* kAbout = "Local Qwen3 generation and Nomic embeddings on the qx-slm tensor library (CPU)";

// Unsigned values are read as plain decimal text only (no sign, no base
// prefix, no octal reading of a leading zero), within the type's range.
template <class T>
CLI::Validator unsigned_decimal() {
  // CLI11 takes an empty result as acceptance and anything else as the error text. "007" passes
  // and reads as 7, while "12x" fails because reading stops before the end of the text.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        T value{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // This test must come before the range test: an overlong number followed by a letter is
        // reported as an invalid digit, not as too large.
        if (text.empty() || text.front() == '-' || text.front() == '+' || ec == std::errc::invalid_argument ||
            end != text.data() + text.size()) {
          return "invalid digit found in `" + text + "`";
        }
        // For a 64-bit type 18446744073709551615 still passes and 18446744073709551616 lands here.
        if (ec == std::errc::result_out_of_range) return "number too large to fit in target type: `" + text + "`";
        return {};
      },
      "", "");
}

// Ignores the from_chars result, so it relies on unsigned_decimal having accepted the text during
// the parse; text that cannot be read would give 0.
template <class T>
T to_unsigned(const std::string& text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Must name the same words as the add_subcommand calls on the top-level app, or the scan below
// misses a subcommand.
const std::set<std::string_view> kSubcommands = {"embed", "models", "serve", "help"};
// Options whose value is the next word. Keep this in step with the add_option calls on the
// top-level app: with a missing entry, the option's value would be taken for a plain word. Flags
// such as --cpu don't belong here, since they take no value.
const std::set<std::string_view> kTopValueOptions = {
    "--prompt",         "--temperature", "--top-p",          "--top-k",        "--seed",
    "-n",               "--sample-len",  "--model-id",       "--revision",     "--tokenizer-file",
    "--config-file",    "--weight-files", "--adapter-path",  "--repeat-penalty", "--repeat-last-n"};

// Top-level options and subcommands exclude each other: once an option has
// been read, a subcommand word is only an unexpected argument.
std::optional<std::string> subcommand_after_option(int argc, const char* const* argv) {
  // `--cpu embed` returns "embed", while `embed --cpu` returns nothing because the scan stops at
  // its first plain word, before any option was seen.
  bool seen_option = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") return std::nullopt;
    // A lone "-" counts as a plain word, not as an option.
    if (a.size() > 1 && a.front() == '-') {
      seen_option = true;
      // Skips the value, so that `--prompt serve` is a prompt and not a subcommand. The form
      // `--prompt=serve` is one word, matches no entry and rightly skips nothing. If the value is
      // missing at the end of the line, the loop just ends and the real parse reports it.
      if (kTopValueOptions.contains(a)) ++i;
      continue;
    }
    if (seen_option && kSubcommands.contains(a)) return std::string(a);
    return std::nullopt;
  }
  return std::nullopt;
}

// A `help` subcommand: with no names the parent's help, else the named
// subcommand's.
struct HelpCommand {
  // Owned by the parent app, so it is valid only as long as that app lives.
  CLI::App* app = nullptr;
  std::vector<std::string> names;
};

HelpCommand add_help_command(CLI::App& parent) {
  HelpCommand h;
  h.app = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h.app->add_option("command", h.names)->type_name("COMMAND");
  return h;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
  // Runs before CLI11, which by itself accepts parent options in front of a subcommand.
  if (auto word = subcommand_after_option(argc, argv)) {
    std::cerr << "error: unexpected argument '" << *word
              << "' found (options of text generation and subcommands exclude each other)\n"
                 "Run with --help for more information.\n";
    return ParseExit{2};
  }

  Cli cli;
  CLI::App app{kAbout, "qx-slm"};
  app.set_version_flag("-V,--version", std::string("qx-slm ") + QX_SLM_VERSION);
  // No subcommand means text generation, so zero must be allowed.
  app.require_subcommand(0, 1);

  // Unsigned options land in strings so that the validator sees the text as typed; to_unsigned
  // converts them after the parse.
  std::string prompt, top_k, seed, sample_len, repeat_last_n;
  std::string tokenizer_file, config_file, weight_files, adapter_path;
  double temperature = 0, top_p = 0;
  app.add_flag("--cpu", cli.cpu, kCpuHelp);
  // The option pointers are kept where the record has an optional field: count() tells
  // `--temperature 0` from no --temperature at all, which the value alone could not.
  auto* o_prompt = app.add_option("--prompt", prompt)->type_name("PROMPT");
  auto* o_temp = app.add_option("--temperature", temperature)->type_name("TEMPERATURE");
  auto* o_top_p = app.add_option("--top-p", top_p)->type_name("TOP_P");
  auto* o_top_k = app.add_option("--top-k", top_k)->type_name("TOP_K")->check(unsigned_decimal<std::uint64_t>());
  app.add_option("--seed", seed)->type_name("SEED")->default_val("299792458")->check(unsigned_decimal<std::uint64_t>());
  app.add_option("-n,--sample-len", sample_len)
      ->type_name("SAMPLE_LEN")
      ->default_val("256")
      ->check(unsigned_decimal<std::uint64_t>());
  app.add_option("--model-id", cli.model_id)->type_name("MODEL_ID")->default_val("Qwen/Qwen3-0.6B");
  app.add_option("--revision", cli.revision)->type_name("REVISION")->default_val("main");
  auto* o_tok = app.add_option("--tokenizer-file", tokenizer_file)->type_name("TOKENIZER_FILE");
  auto* o_cfg = app.add_option("--config-file", config_file)->type_name("CONFIG_FILE");
  auto* o_wf = app.add_option("--weight-files", weight_files)->type_name("WEIGHT_FILES");
  auto* o_adapter = app.add_option("--adapter-path", adapter_path,
                                   "Optional PEFT LoRA adapter directory (merged into base weights before generate)")
                        ->type_name("ADAPTER_PATH")
                        ->envname("QX_SLM_ADAPTER_PATH");
  app.add_option("--repeat-penalty", cli.repeat_penalty)->type_name("REPEAT_PENALTY")->default_val("1.1");
  app.add_option("--repeat-last-n", repeat_last_n)
      ->type_name("REPEAT_LAST_N")
      ->default_val("64")
      ->check(unsigned_decimal<std::uint64_t>());
  app.add_flag("--no-chat-template", cli.no_chat_template, "Skip chat template formatting (use raw prompt)");
  app.add_flag("--thinking", cli.thinking, "Enable thinking/reasoning mode in chat template");

  // embed
  EmbedArgs embed;
  std::string task, prefix, e_tok, e_cfg, e_wf;
  auto* embed_app = app.add_subcommand("embed", "Compute Nomic-Embed-Text embeddings");
  // Separate from cli.cpu: for embeddings, only a --cpu after the word `embed` counts.
  embed_app->add_flag("--cpu", embed.cpu, kCpuHelp);
  embed_app->add_option("--prompt", embed.prompt, "Text to embed")->type_name("PROMPT")->required();
  embed_app->add_option("--model-id", embed.model_id)->type_name("MODEL_ID")->default_val("nomic-ai/nomic-embed-text-v1.5");
  embed_app->add_option("--revision", embed.revision)->type_name("REVISION")->default_val("main");
  auto* o_task = embed_app
                     ->add_option("--task", task,
                                  "Nomic task prefix (query vs document)\n"
                                  "  query: Prefix with `search_query: ` (retrieval queries)\n"
                                  "  document: Prefix with `search_document: ` (documents to index)")
                     ->type_name("TASK")
                     ->check(CLI::IsMember({"query", "document"}));
  auto* o_prefix =
      embed_app->add_option("--prefix", prefix, "Custom prefix prepended to the prompt (overrides --task)")->type_name("PREFIX");
  auto* o_etok = embed_app->add_option("--tokenizer-file", e_tok)->type_name("TOKENIZER_FILE");
  auto* o_ecfg = embed_app->add_option("--config-file", e_cfg)->type_name("CONFIG_FILE");
  auto* o_ewf = embed_app->add_option("--weight-file", e_wf)->type_name("WEIGHT_FILE");
  embed_app->add_flag("--json", embed.json, "Emit the full embedding vector as JSON");

  // models
  auto* models_app = app.add_subcommand("models", "Manage Hugging Face model weights");
  // Zero is allowed here only so that a bare `models` gets past the parse and is answered below
  // with its help text.
  models_app->require_subcommand(0, 1);
  ModelsPull pull;
  ModelsStatus status;
  auto* pull_app = models_app->add_subcommand("pull", "Download default model weights with visible progress");
  pull_app->add_flag("--json", pull.json, "Emit JSON progress events instead of terminal output");
  pull_app->add_flag("--quiet", pull.quiet, "Suppress progress output");
  auto* status_app = models_app->add_subcommand("status", "Show cache status for bundled models");
  status_app->add_flag("--json", status.json, "Emit machine-readable JSON");
  HelpCommand models_help = add_help_command(*models_app);

  // serve
  ServeArgs serve;
  auto* serve_app = app.add_subcommand("serve", "Start OpenAI-compatible HTTP server");
  ServeArgs::augment_args(*serve_app, serve);

  HelpCommand top_help = add_help_command(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions; for those exit prints to standard
    // output and returns 0.
    const int code = app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    // CLI11 has a different code for each kind of error; they all become 2.
    return ParseExit{code == 0 ? 0 : 2};
  }

  for (HelpCommand* h : {&top_help, &models_help}) {
    if (!h->app->parsed()) continue;
    CLI::App* target = h->app->get_parent();
    // The usage line names the command path: "qx-slm models pull".
    std::string prefix;
    // Walks outwards from the target's parent and puts each name in front, so the outermost name
    // comes first.
    for (const CLI::App* a = target->get_parent(); a != nullptr; a = a->get_parent()) {
      prefix = prefix.empty() ? a->get_name() : a->get_name() + " " + prefix;
    }
    // Each name goes one level down. For `help models pull` the prefix grows from empty to
    // "qx-slm" and then "qx-slm models", while the target moves from the app to models to pull.
    for (const auto& name : h->names) {
      CLI::App* sub = nullptr;
      try {
        // Throws for an unknown name; the empty handler leaves sub null for the test below.
        sub = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      // A help command does not describe itself, so `help help` is an unknown name too.
      if (sub == nullptr || sub == h->app) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return ParseExit{2};
      }
      prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
      target = sub;
    }
    // Straight to the formatter: App::help would show the selected `help`
    // subcommand's own page.
    const std::string path = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    std::cout << target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal) << std::flush;
    return ParseExit{0};
  }

  // Comes after the help loop, since `models help` also has neither pull nor status parsed.
  if (models_app->parsed() && !pull_app->parsed() && !status_app->parsed()) {
    std::cerr << models_app->help("qx-slm") << std::flush;
    return ParseExit{2};
  }

  if (o_prompt->count() > 0) cli.prompt = prompt;
  if (o_temp->count() > 0) cli.temperature = temperature;
  if (o_top_p->count() > 0) cli.top_p = top_p;
  if (o_top_k->count() > 0) cli.top_k = to_unsigned<std::uint64_t>(top_k);
  // These three need no count() test: without the option, the string holds its default text.
  cli.seed = to_unsigned<std::uint64_t>(seed);
  cli.sample_len = to_unsigned<std::uint64_t>(sample_len);
  cli.repeat_last_n = to_unsigned<std::uint64_t>(repeat_last_n);
  if (o_tok->count() > 0) cli.tokenizer_file = tokenizer_file;
  if (o_cfg->count() > 0) cli.config_file = config_file;
  if (o_wf->count() > 0) cli.weight_files = weight_files;
  // An empty path counts as no adapter, wherever it came from.
  if (o_adapter->count() > 0 && !adapter_path.empty()) cli.adapter_path = adapter_path;

  if (embed_app->parsed()) {
    // The IsMember check has already limited the text to two words, so whatever is not "query" is
    // "document".
    if (o_task->count() > 0) embed.task = task == "query" ? EmbedTask::Query : EmbedTask::Document;
    if (o_prefix->count() > 0) embed.prefix = prefix;
    if (o_etok->count() > 0) embed.tokenizer_file = e_tok;
    if (o_ecfg->count() > 0) embed.config_file = e_cfg;
    if (o_ewf->count() > 0) embed.weight_file = e_wf;
    cli.command = embed;
  } else if (models_app->parsed()) {
    // A bare `models` was turned away above, so status was chosen if pull was not.
    cli.command = pull_app->parsed() ? ModelsCommand{pull} : ModelsCommand{status};
  } else if (serve_app->parsed()) {
    cli.command = serve;
  }
  return cli;
}

}  // namespace qx_slm::cli
