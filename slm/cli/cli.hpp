#pragma once

// The whole qx-slm command line: its records and the parse.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "slm/server/args.hpp"

namespace qx_slm::cli {

enum class EmbedTask { Query, Document };

struct EmbedArgs {
  bool cpu = false;
  std::string prompt;
  std::string model_id = "nomic-ai/nomic-embed-text-v1.5";
  std::string revision = "main";
  std::optional<EmbedTask> task;
  std::optional<std::string> prefix;
  std::optional<std::string> tokenizer_file;
  std::optional<std::string> config_file;
  std::optional<std::string> weight_file;
  bool json = false;
};

struct ModelsPull {
  bool json = false;
  bool quiet = false;
};
struct ModelsStatus {
  bool json = false;
};
using ModelsCommand = std::variant<ModelsPull, ModelsStatus>;

// The options of `qx-slm serve`, declared by the model server.
using ServeArgs = server::Args;

using CliCommand = std::variant<EmbedArgs, ModelsCommand, ServeArgs>;

struct Cli {
  bool cpu = false;
  std::optional<std::string> prompt;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint64_t> top_k;
  std::uint64_t seed = 299792458;
  std::uint64_t sample_len = 256;
  std::string model_id = "Qwen/Qwen3-0.6B";
  std::string revision = "main";
  std::optional<std::string> tokenizer_file;
  std::optional<std::string> config_file;
  std::optional<std::string> weight_files;
  std::optional<std::string> adapter_path;
  float repeat_penalty = 1.1f;
  std::uint64_t repeat_last_n = 64;
  bool no_chat_template = false;
  bool thinking = false;
  std::optional<CliCommand> command;
};

// The parsed command line, or the exit status to end with when the parse
// already answered: help or version on standard output (0), a usage error
// on standard error (2).
struct ParseExit {
  int status = 0;
};
std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace qx_slm::cli
