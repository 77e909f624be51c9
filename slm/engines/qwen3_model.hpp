#pragma once

// The Qwen3 decoder: RMSNorm, fused q/k/v, per-head q/k norms, RoPE, grouped
// attention over a key/value cache, SwiGLU MLP, final norm and the
// (possibly tied) output head. The prompt runs as GEMMs, each later token
// as GEMVs on the compute pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/engines/linear.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/engines/weights.hpp"

namespace qx_slm::engines {

class Qwen3Model {
 public:
  // `dtype` is the format of the big matrices and of the key/value cache
  // (F32 or BF16); norms and activations are always f32.
  static Result<std::unique_ptr<Qwen3Model>> build(const Qwen3Config& config, WeightStore weights,
                                                   tensor::DType dtype);

  // Feeds `ids` at positions [pos, pos + n): pos must equal the number of
  // cached positions. Returns the logits of the last position; the span
  // lives until the next call.
  Result<std::span<const float>> forward(std::span<const std::uint32_t> ids, std::size_t pos);
  void clear_cache() { cached_ = 0; }
  std::size_t cached_positions() const { return cached_; }
  const Qwen3Config& config() const { return cfg_; }
  // Rows of the output head: the ids a draw can give.
  std::size_t vocab_rows() const { return embed_.rows; }

 private:
  struct Layer {
    Matrix q, k, v, o, gate, up, down;
    const float* input_norm = nullptr;
    const float* post_norm = nullptr;
    const float* q_norm = nullptr;
    const float* k_norm = nullptr;
  };
  struct Cache {
    std::vector<float> k32, v32;          // f32 device
    std::vector<std::uint16_t> k16, v16;  // bf16 device
  };

  Qwen3Model(const Qwen3Config& c, WeightStore w, tensor::DType d) : cfg_(c), weights_(std::move(w)), dtype_(d) {}
  void reserve(std::size_t positions);
  void store_kv(Cache& c, const float* k, const float* v, std::size_t pos, std::size_t n);
  // One token also normalises, rotates and caches its q/k/v here, and
  // projects them from `project_from` (the normed input).
  Result<void> attention(const Layer* layer, Cache& c, const float* q, std::size_t pos, std::size_t n, float* out,
                         const float* project_from);
  void widen_head(const Cache& c, bool values, std::size_t kvh, std::size_t t, float* out) const;
  // A prompt's attention over the bfloat16 cache with the bfloat16 GEMM,
  // one pool job of (head, block of queries) tasks.
  void attend_prompt_bf16(const Cache& c, const float* q, std::size_t pos, std::size_t n, float* out);

  Qwen3Config cfg_;
  WeightStore weights_;
  tensor::DType dtype_;
  Matrix embed_, lm_head_;
  const float* final_norm_ = nullptr;
  std::vector<Layer> layers_;
  std::vector<Cache> caches_;
  std::size_t capacity_ = 0;  // positions the caches hold room for
  std::size_t cached_ = 0;
  Linear linear_;
  // Activations, grown to the largest batch seen and then reused.
  std::vector<float> x_, h_, q_, k_, v_, att_, gate_, up_, tmp_, logits_, scores_, kh_, vh_;
  std::vector<float> rope_cos_, rope_sin_;  // positions of the current call
  std::vector<std::uint16_t> vt_;           // a prompt's values, transposed per kv head
  std::vector<std::atomic<std::uint32_t>> group_done_;  // q/k/v pieces done per kv group, one step
};

}  // namespace qx_slm::engines
