#pragma once

// The embedding engine: the Nomic BERT encoder, mean pooling over the
// attention mask and L2 normalisation.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/engines/device.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::engines {

// Every file is a local path; the hub's files are resolved by the caller.
struct NomicLoadOptions {
  std::filesystem::path tokenizer_file;
  std::filesystem::path config_file;
  std::filesystem::path weight_file;
  bool cpu = false;
};

// The failure of a pass ended by its stop flag.
inline constexpr const char* kStoppedMessage = "the embedding was stopped";

// Positions taken when config.json names none (the length this family of
// encoders was trained on).
inline constexpr std::size_t kDefaultNomicPositions = 2048;

// The members of config.json the encoder is built from.
struct NomicConfig {
  std::size_t n_embd = 0;
  std::size_t n_head = 0;
  std::size_t n_layer = 0;
  std::size_t n_inner = 0;
  std::size_t type_vocab_size = 0;
  double layer_norm_epsilon = 1e-12;
  double rotary_emb_base = 10000;
  std::size_t n_positions = kDefaultNomicPositions;
};

Result<NomicConfig> parse_nomic_config(std::string_view json_text);

class NomicModel;

class NomicEngine {
 public:
  static Result<NomicEngine> load(NomicLoadOptions options);

  NomicEngine(NomicEngine&&) noexcept;
  NomicEngine& operator=(NomicEngine&&) noexcept;
  NomicEngine(const NomicEngine&) = delete;
  NomicEngine& operator=(const NomicEngine&) = delete;
  ~NomicEngine();

  // One unit-length vector per text, in order; an empty list gives an empty
  // list without running the tokenizer or the model.
  // A set `stop` ends the work early with kStoppedMessage.
  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts,
                                                const std::atomic<bool>* stop = nullptr) const;

  // Each text's tokens (after the tokenizer file's own truncation), in
  // order, up to the first text the tokenizer cannot take. Runs the tokenizer
  // only.
  std::vector<std::size_t> token_counts(std::span<const std::string> texts) const;
  std::size_t max_positions() const;

  Device device() const { return device_; }
  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  NomicEngine(std::unique_ptr<NomicModel> model, tokenizer::Tokenizer tokenizer, Device device);

  std::unique_ptr<NomicModel> model_;
  tokenizer::Tokenizer tokenizer_;
  Device device_;
};

}  // namespace qx_slm::engines
