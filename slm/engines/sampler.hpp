#pragma once

// Next-token choice from a row of logits: greedy, or a seeded draw from the
// softmax at a temperature, optionally cut to the top k and/or the nucleus
// of cumulative probability p. Top-k and top-p use partial selection, never
// a full sort of the vocabulary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "slm/core/engine_api.hpp"
#include "slm/core/error.hpp"

namespace qx_slm::engines {

enum class SamplingKind { Greedy, All, TopK, TopP, TopKTopP };

class Sampler {
 public:
  // Checks the parameters and picks the mode: temperature absent or <= 0 is
  // greedy whatever top_k and top_p say; a top_p <= 0 or >= 1 draws from the
  // whole (top-k) distribution. A non-finite temperature, a top_k of 0 or a
  // non-finite top_p while sampling is an error.
  static Result<Sampler> create(const GenerateParams& params);

  SamplingKind kind() const { return kind_; }

  // Chooses an id in [0, logits.size()). The logits are left as they were.
  // Non-finite logits are an error, never a draw from a broken distribution.
  Result<std::uint32_t> sample(std::span<const float> logits);

 private:
  Sampler() = default;
  double uniform();  // [0, 1), 53 bits
  std::uint32_t draw(std::span<const std::uint32_t> ids, double total);
  // Sorts the m most probable ids of idx_ to the front, most probable first;
  // the first `from` are already in place.
  void select_top(std::size_t from, std::size_t m);

  SamplingKind kind_ = SamplingKind::Greedy;
  double temperature_ = 0;
  std::size_t top_k_ = 0;
  double top_p_ = 1;
  std::mt19937_64 rng_;
  std::vector<float> probs_;  // unnormalised weights, reused across steps
  std::vector<std::uint32_t> idx_;
};

// Divides each distinct id's logit in `window` by `penalty` when it is >= 0
// and multiplies it when it is negative; ids outside the logits are skipped.
// A penalty of exactly 1 changes nothing.
void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> window);

// Checks a repeat penalty: finite and above 0.
Result<void> check_repeat_penalty(float penalty);

}  // namespace qx_slm::engines
