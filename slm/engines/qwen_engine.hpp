#pragma once

// The chat engine: a Qwen3 causal language model on the compute pool, its
// tokenizer inside the incremental detokeniser, and the ids that end a
// completion.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slm/core/engine_api.hpp"
#include "slm/core/error.hpp"
#include "slm/engines/token_output_stream.hpp"
#include "slm/engines/device.hpp"
#include "slm/engines/token_output_stream.hpp"

namespace qx_slm::engines {

// Every file is a local path; the hub's files are resolved by the caller.
struct QwenLoadOptions {
  std::filesystem::path tokenizer_file;
  std::filesystem::path config_file;
  std::vector<std::filesystem::path> weight_files;
  std::optional<std::string> adapter_path;
  bool cpu = false;
};

// The members of config.json the model is built from.
struct Qwen3Config {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t intermediate_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t num_key_value_heads = 0;
  std::size_t head_dim = 0;
  std::size_t max_position_embeddings = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000;
  bool tie_word_embeddings = false;
};

Result<Qwen3Config> parse_qwen3_config(std::string_view json_text);

class Qwen3Model;

class QwenEngine {
 public:
  static Result<QwenEngine> load(QwenLoadOptions options);

  QwenEngine(QwenEngine&&) noexcept;
  QwenEngine& operator=(QwenEngine&&) noexcept;
  QwenEngine(const QwenEngine&) = delete;
  QwenEngine& operator=(const QwenEngine&) = delete;
  ~QwenEngine();

  Result<GenerateOutput> generate(std::string_view prompt, const GenerateParams& params);
  // Pieces go to `sink` on this thread as the detokeniser releases them;
  // returns (prompt tokens, generated tokens).
  Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view prompt, const GenerateParams& params,
                                                                 const PieceSink& sink);

  // Why no generation can start from `prompt`: more tokens than the
  // model's positions. Only reads the tokenizer and the configuration, so it
  // may run beside a generation.
  std::optional<std::string> refuse(std::string_view prompt) const;

  Device device() const { return device_; }
  const std::vector<std::uint32_t>& eos_token_ids() const { return eos_token_ids_; }
  const Qwen3Config& config() const;

  // The logits of the last position after feeding `ids` at `pos` (the cache
  // holds positions [0, pos) of earlier calls); for tests and benchmarks.
  Result<std::vector<float>> forward_for_testing(std::span<const std::uint32_t> ids, std::size_t pos);
  void clear_cache_for_testing();

 private:
  QwenEngine(std::unique_ptr<Qwen3Model> model, Device device, TokenOutputStream stream,
             std::vector<std::uint32_t> eos);
  // The shared loop: `on_piece` gets every released piece and says whether
  // to go on.
  template <class OnPiece>
  Result<std::pair<std::size_t, std::size_t>> run(std::string_view prompt, const GenerateParams& params,
                                                  OnPiece&& on_piece);

  std::unique_ptr<Qwen3Model> model_;
  Device device_;
  std::unique_ptr<TokenOutputStream> token_stream_;
  std::vector<std::uint32_t> eos_token_ids_;
};

}  // namespace qx_slm::engines
