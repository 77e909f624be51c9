#pragma once

// What the server asks of an inference engine. The real engines and the test
// fakes both sit behind these two interfaces; every call blocks and needs
// exclusive use of its engine (the caller serialises them).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slm/core/error.hpp"

namespace qx_slm {

struct GenerateParams {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::size_t> top_k;
  std::size_t sample_len = 0;
  std::size_t repeat_last_n = 64;
  std::uint64_t seed = 0;
  float repeat_penalty = 1.1f;
};

struct GenerateOutput {
  std::string text;
  std::size_t prompt_tokens = 0;
  std::size_t generated_tokens = 0;
  // Ended because the model had no position left (see max_positions).
  bool at_position_limit = false;
};

// Called with each non-empty decoded piece, on the generating thread, never
// after the call returns; false stops generation after that piece.
using PieceSink = std::function<bool(std::string_view piece)>;

class ChatEngine {
 public:
  virtual ~ChatEngine() = default;
  // The decoded continuation of `prompt` (the prompt already holds every
  // chat marker), with both token counts.
  virtual Result<GenerateOutput> generate(std::string_view prompt, const GenerateParams& params) = 0;
  // Same sampling and stop rules; returns (prompt tokens, generated tokens).
  virtual Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view prompt,
                                                                         const GenerateParams& params,
                                                                         const PieceSink& sink) = 0;
  // How many positions the model holds. A generation whose prompt and
  // generated tokens together pass it stopped at this limit, not at its own end.
  virtual std::size_t max_positions() const { return std::numeric_limits<std::size_t>::max(); }
  // Why no generation can start from `prompt` (more tokens than the model's
  // positions), naming the limit; nothing when one can. Safe beside a running
  // generation, and cheap next to one.
  virtual std::optional<std::string> refuse(std::string_view prompt) const {
    (void)prompt;
    return std::nullopt;
  }
};

class EmbeddingEngine {
 public:
  virtual ~EmbeddingEngine() = default;
  // One unit-length vector per text, in order; an empty list gives an empty
  // list without running the model.
  virtual Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) = 0;
  // The same, ending early (with a failure) once `stop` is set.
  virtual Result<std::vector<std::vector<float>>> embed_until(std::span<const std::string> texts,
                                                              const std::atomic<bool>& stop) {
    (void)stop;
    return embed(texts);
  }
  // How many tokens each text takes in the model, in order, up to the first
  // text the tokenizer cannot take (embed fails on that one with its own
  // cause). An engine that cannot count gives an empty list. Cheap next to
  // embed.
  virtual std::vector<std::size_t> token_counts(std::span<const std::string> texts) const {
    (void)texts;
    return {};
  }
  // How many positions the model holds: no text may take more tokens.
  virtual std::size_t max_positions() const { return std::numeric_limits<std::size_t>::max(); }
};

}  // namespace qx_slm
