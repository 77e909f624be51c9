#pragma once

// A GEMM of our own over bfloat16 weights for prompts: the activations are
// rounded to bfloat16 (nearest even) once per call and every product is a
// bfloat16 pair dot product summed in f32, as a bfloat16 model computes.
// Only CPUs with the AVX-512 bfloat16 dot product have it; elsewhere the
// callers keep widening the weights for BLAS.

#include <cstddef>
#include <cstdint>
#include <span>

#include "slm/core/error.hpp"
#include "slm/tensor/compute_pool.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::tensor {

// True when the active kernel variant is AVX-512 and the CPU has AVX512_BF16.
bool gemm_bf16_supported();

// For each set: out (n × rows, row-major) = x (n × cols, row-major) · Wᵀ,
// W bfloat16, rows × cols, row-major. All sets share x, which is rounded
// and laid out once for them, and run as one job on the pool. Fails when the
// CPU lacks the kernel or a set is not BF16.
Result<void> gemm_bf16(std::span<const GemvRows> sets, const float* x, std::size_t n, std::size_t cols,
                       ComputePool& pool = compute_pool());

// The pieces of gemm_bf16, for callers that run their own pool jobs
// (attention over a bfloat16 cache); only where gemm_bf16_supported().
//
// A block of up to kGemmBf16Tokens rows of x is laid out pair-major: for
// each pair of columns (2p, 2p+1), every token's bfloat16 pair as one 32-bit
// word, low half the even column; missing tokens and the missing odd column
// are zero. The layout takes gemm_bf16_packed_words(cols) words.
//
// Split, each pair's words are followed by those of the rounding residual
// (x ≈ hi + lo, two bfloat16 each): products then carry about 16 bits of x,
// close to f32, at twice the work. Attention's queries and probabilities
// need that.
inline constexpr std::size_t kGemmBf16Tokens = 32;
inline constexpr std::size_t gemm_bf16_packed_words(std::size_t cols, bool split = false) {
  return (cols + 1) / 2 * kGemmBf16Tokens * (split ? 2 : 1);
}

// Lays out rows x[0], x[ldx], … (count <= kGemmBf16Tokens of them, `cols`
// floats each) into `out`.
void gemm_bf16_pack(const float* x, std::size_t ldx, std::size_t cols, std::size_t count, std::uint32_t* out,
                    bool split = false);

// out[t·ldo + r] = Σ_c x[t][c]·w[r·ldw + c] for the block's first `tokens`
// tokens and r < rows; `split` as the block was packed.
void gemm_bf16_block(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w, std::size_t ldw,
                     std::size_t cols, std::size_t rows, float* out, std::size_t ldo, bool split = false);

namespace detail {
void gemm_bf16_pack_avx512(const float* x, std::size_t ldx, std::size_t cols, std::size_t count, std::uint32_t* out,
                           bool split);
void gemm_bf16_block_avx512(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w,
                            std::size_t ldw, std::size_t cols, std::size_t rows, float* out, std::size_t ldo,
                            bool split);
}  // namespace detail

}  // namespace qx_slm::tensor
