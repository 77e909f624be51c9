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

namespace detail {

// The kernels behind gemm_bf16, in their own translation unit.
//
// Activations of a block of kGemmTokens tokens are laid out pair-major: for
// each pair p of columns (2p, 2p+1) the kGemmTokens tokens' bfloat16 pairs as
// 32-bit words, low half the even column; missing tokens and the missing
// odd column are zero.
inline constexpr std::size_t kGemmTokens = 32;

// Lays out tokens [t0, t0 + count) of x (count <= kGemmTokens) into `out`,
// which holds (cols + 1) / 2 × kGemmTokens words.
void gemm_bf16_pack_avx512(const float* x, std::size_t cols, std::size_t t0, std::size_t count, std::uint32_t* out);

// out[t·ldo + r] = Σ_c x[t][c]·w[r][c] for the block's first `tokens`
// tokens and rows [r0, r1) of w (bfloat16, `cols` apart); out points at
// the block's first token row.
void gemm_bf16_block_avx512(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w,
                            std::size_t cols, std::size_t r0, std::size_t r1, float* out, std::size_t ldo);

}  // namespace detail

}  // namespace qx_slm::tensor
