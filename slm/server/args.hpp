#pragma once

// The options of `qx-slm serve`: the server's whole configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace qx_slm::server {

struct Args {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  bool cpu = false;
  std::string qwen_model_id = "Qwen/Qwen3-0.6B";
  std::string nomic_model_id = "nomic-ai/nomic-embed-text-v1.5";
  std::string qwen_revision;
  std::string nomic_revision;
  std::uint64_t max_inference = 4;
  std::string cors_origins;
  std::string api_tokens;
  std::string adapter_path;

  // Adds the eleven options to `command`, parsed into `into` (which keeps the
  // defaults for options that are not given). `into` must outlive the parse.
  static CLI::App& augment_args(CLI::App& command, Args& into);
};

// The check of a pinned revision: exactly 40 lowercase hexadecimal
// characters. The refusal text when it fails.
std::optional<std::string> parse_revision(std::string_view text);

}  // namespace qx_slm::server
