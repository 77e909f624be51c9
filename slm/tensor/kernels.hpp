#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tensor/compute_pool.hpp"
#include "slm/tensor/dtype.hpp"

namespace qx_slm::tensor {

// Instruction-set variants of the kernels, best first. The best one this
// CPU supports is chosen once, at first use. Avx512Bf16 is Avx512 plus the
// bf16 dot product, used only by GEMVs that ask for GemvInput::Bf16.
enum class Isa { Avx512Bf16, Avx512, Avx2, Scalar };

std::string_view isa_name(Isa isa);
// Variants this CPU can run, best first (Scalar always included).
std::vector<Isa> supported_isas();
Isa active_isa();
// Test hook: makes every later kernel call use `isa`. Fails when the CPU
// cannot run it.
Result<void> force_isa_for_testing(Isa isa);

// One weight matrix of a fused GEMV: `rows` × cols, row-major, F32 or BF16,
// results written to out[0..rows).
struct GemvRows {
  const void* weights = nullptr;
  DType dtype = DType::F32;
  std::size_t rows = 0;
  float* out = nullptr;
};

// out = W · x for each matrix of `sets`, all sharing the vector x of `cols`
// floats, in one pass of the pool: q/k/v or gate/up run as one job with one
// static partition of their rows combined.
Result<void> gemv(std::span<const GemvRows> sets, const float* x, std::size_t cols,
                  ComputePool& pool = compute_pool());

// What a GEMV over bf16 weights may do with x. Bf16: round x to bf16 (to
// nearest even) and multiply bf16 pairs natively, where the active variant
// is Avx512Bf16; a bf16 model's activations carry no more precision than
// that, and widening every weight costs more than streaming it. Elsewhere,
// and for f32 weights, the GEMV stays exact.
enum class GemvInput { Exact, Bf16 };
Result<void> gemv(std::span<const GemvRows> sets, const float* x, std::size_t cols, GemvInput input,
                  ComputePool& pool = compute_pool());

// out[d] = Σ_t p[t] · v[t·dim + d] over n rows of `dim` values (F32 or
// BF16): the probability-weighted sum of a value cache, on this thread.
void weighted_rows(const void* v, DType dtype, std::size_t dim, const float* p, std::size_t n, float* out);

// Row-wise normalisations of `rows` rows of `dim` floats (out may equal x).
void rms_norm(float* out, const float* x, const float* weight, std::size_t rows, std::size_t dim, float eps);
void layer_norm(float* out, const float* x, const float* gamma, const float* beta, std::size_t rows,
                std::size_t dim, float eps);

// In-place softmax of each of `rows` rows of n floats.
void softmax(float* x, std::size_t rows, std::size_t n);

// out[i] = silu(gate[i]) * up[i]; out may equal gate or up.
void silu_mul(float* out, const float* gate, const float* up, std::size_t n);

// Rotary position embedding, non-interleaved (the two halves of each head
// form the pairs): x holds `tokens` × `heads` × `head_dim` floats, token t at
// position pos0 + t; frequencies theta^(-2i/head_dim). head_dim must be even.
void rope(float* x, std::size_t tokens, std::size_t heads, std::size_t head_dim, std::size_t pos0, double theta);

// Widening of 16-bit floats in bulk with the active variant.
void bf16_to_f32(const std::uint16_t* src, float* dst, std::size_t n);
void f16_to_f32(const std::uint16_t* src, float* dst, std::size_t n);

// Ways to read memory, for the raw-read floor of the benchmarks: which one
// is fastest differs with the thread count and with what else the machine
// runs (measured: none wins everywhere), so a floor times them all beside
// the work and takes the fastest.
enum class ReadWay {
  Pieces,        // the active variant's loads, 1 MB pieces in address order
  NarrowPieces,  // 32-byte loads (where the CPU has AVX2), the same pieces
  NarrowSlices,  // 32-byte loads, one contiguous slice per thread
};
inline constexpr ReadWay kReadWays[] = {ReadWay::Pieces, ReadWay::NarrowPieces, ReadWay::NarrowSlices};
std::string_view read_way_name(ReadWay way);

// Reads `bytes` (a multiple of 64) split over the pool: the sum of its
// 64-bit words, wrapping.
std::uint64_t read_bytes(const void* p, std::size_t bytes, ReadWay way, ComputePool& pool = compute_pool());
inline std::uint64_t read_bytes(const void* p, std::size_t bytes, ComputePool& pool = compute_pool()) {
  return read_bytes(p, bytes, ReadWay::Pieces, pool);
}

// C (m×n) = alpha · op(A) · op(B) + beta · C, row-major, through OpenBLAS.
// BLAS runs its own threads, so it is refused on a compute-pool worker.
Result<void> sgemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
                   const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
                   std::size_t ldc);

}  // namespace qx_slm::tensor
