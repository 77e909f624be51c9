#pragma once

// The Nomic BERT encoder: word and type-0 embeddings with a layer norm, then
// post-norm blocks of rotary self-attention over the unmasked keys and a
// SwiGLU MLP. Weights are f32; the model is read-only once built.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/engines/nomic_engine.hpp"
#include "slm/engines/weights.hpp"

namespace qx_slm::engines {

class NomicModel {
 public:
  static Result<std::unique_ptr<NomicModel>> build(const NomicConfig& config, WeightStore weights);

  // ids and mask: batch × len, row-major. Returns batch × len × n_embd.
  // A set `stop` ends the pass early (between layers and between rows of
  // the batch) with a failure.
  Result<std::vector<float>> forward(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> mask,
                                     std::size_t batch, std::size_t len,
                                     const std::atomic<bool>* stop = nullptr) const;

  const NomicConfig& config() const { return cfg_; }
  std::size_t vocab_rows() const { return word_.rows; }

 private:
  struct Layer {
    Matrix wqkv, out, fc11, fc12, fc2;
    const float *norm1_w = nullptr, *norm1_b = nullptr, *norm2_w = nullptr, *norm2_b = nullptr;
  };
  NomicModel(const NomicConfig& c, WeightStore w) : cfg_(c), weights_(std::move(w)) {}

  NomicConfig cfg_;
  WeightStore weights_;
  Matrix word_, type_;
  const float *emb_ln_w_ = nullptr, *emb_ln_b_ = nullptr;
  std::vector<Layer> layers_;
};

}  // namespace qx_slm::engines
