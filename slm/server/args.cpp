/*
 * Declares the serve command's options on a CLI11 app and checks their text. CLI11 runs the
 * validators on the raw strings before anything is stored, so a refused value never reaches the
 * bound Args. The two numeric options take their text through one shared parser twice, first in
 * the validator to obtain a refusal message and then in the callback to obtain the number.
 */
#include "slm/server/args.hpp"

#include <CLI/CLI.hpp>

#include <charconv>

namespace qx_slm::server {

namespace {

// Plain decimal text within the type's range; `plus` also takes one leading
// '+'. Refusals read like the standard integer reader's.
template <class T>
std::optional<T> decimal(std::string_view text, bool plus, std::string& why) {
  // One sign at most is dropped: "+5" reads as 5, while "++5" still begins with '+' and is refused
  // below. Messages quote the text without the dropped sign.
  if (plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // This test comes before the range test, so bad text is reported as such even when its digits
  // also overflow: for a 16-bit type "70000x" is an invalid digit, "70000" is too large.
  if (text.empty() || text.front() == '-' || text.front() == '+' || ec == std::errc::invalid_argument ||
      end != text.data() + text.size()) {
    why = "invalid digit found in `" + std::string(text) + "`";
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    why = "number too large to fit in target type: `" + std::string(text) + "`";
    return std::nullopt;
  }
  return value;
}

template <class T>
CLI::Validator decimal_check(bool plus) {
  // CLI11 takes an empty result as a pass and other text as the refusal message. The empty
  // description adds nothing to the option's help.
  return CLI::Validator(
      [plus](std::string& text) -> std::string {
        std::string why;
        if (!decimal<T>(text, plus, why)) return why;
        return {};
      },
      "", "");
}

// Turns "no refusal" into the empty string that CLI11 reads as a pass.
CLI::Validator revision_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string { return parse_revision(text).value_or(std::string()); }, "", "");
}

}  // namespace

std::optional<std::string> parse_revision(std::string_view text) {
  // Length and alphabet must both hold, so abbreviated hashes, branch names and uppercase digits
  // are refused.
  bool ok = text.size() == 40;
  for (const char c : text) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (ok) return std::nullopt;
  return "revision must be exactly 40 lowercase hexadecimal characters";
}

// The default_str texts only feed the help output; the values in force come from the initializers
// in Args, so the two must be changed together.
CLI::App& Args::augment_args(CLI::App& command, Args& into) {
  command.add_option("--host", into.host)->type_name("HOST")->default_str("127.0.0.1");
  command
      .add_option_function<std::string>(
          "--port",
          [&into](const std::string& text) {
            std::string why;
            // The check below has already accepted this text with the same type and `plus`, so the
            // fallback 0 is not used. Accepted ports run from 0 to 65535.
            into.port = decimal<std::uint16_t>(text, false, why).value_or(0);
          })
      ->type_name("PORT")
      ->default_str("8080")
      ->check(decimal_check<std::uint16_t>(false));
  command.add_flag("--cpu", into.cpu);
  command.add_option("--qwen-model-id", into.qwen_model_id)->type_name("QWEN_MODEL_ID")->default_str("Qwen/Qwen3-0.6B");
  command.add_option("--nomic-model-id", into.nomic_model_id)
      ->type_name("NOMIC_MODEL_ID")
      ->default_str("nomic-ai/nomic-embed-text-v1.5");
  command
      .add_option("--qwen-revision", into.qwen_revision,
                  "Required, no default. A floating \"main\" default lets a packaged release silently point at "
                  "whatever revision happens to be on the hub")
      ->type_name("QWEN_REVISION")
      ->required()
      ->check(revision_check());
  command
      .add_option("--nomic-revision", into.nomic_revision,
                  "Required independently because Qwen and Nomic live in different repositories and therefore "
                  "cannot share a commit revision")
      ->type_name("NOMIC_REVISION")
      ->required()
      ->check(revision_check());
  command
      .add_option_function<std::string>(
          "--max-inference",
          [&into](const std::string& text) {
            std::string why;
            // Unlike the port, "+8" is accepted here and gives 8. The `plus` argument must match
            // the one in the check, or a value that passed would be stored as 0.
            into.max_inference = decimal<std::uint64_t>(text, true, why).value_or(0);
          },
          "Maximum concurrent inference requests per pod")
      ->type_name("MAX_INFERENCE")
      ->default_str("4")
      ->check(decimal_check<std::uint64_t>(true));
  // Kept as the raw list; no splitting or checking happens during the parse.
  command.add_option("--cors-origins", into.cors_origins, "Comma-separated CORS origins. Empty disables CORS")
      ->type_name("CORS_ORIGINS");
  // The environment variable is read only when the option is absent from the command line.
  command
      .add_option("--api-tokens", into.api_tokens,
                  "Comma-separated shared API tokens. Empty disables auth (local dev only)")
      ->type_name("API_TOKENS")
      ->envname("QX_SLM_API_TOKENS");
  command
      .add_option("--adapter-path", into.adapter_path,
                  "PEFT LoRA adapter directory (`adapter_config.json` + `adapter_model.safetensors`). Merged into "
                  "base Qwen weights at startup (cached under `~/.cache/qx-slm/merged`). Empty keeps the stock base "
                  "model path unchanged")
      ->type_name("ADAPTER_PATH")
      ->envname("QX_SLM_ADAPTER_PATH");
  return command;
}

}  // namespace qx_slm::server
