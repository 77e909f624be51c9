// The bfloat16 GEMM's kernels: AVX-512 with the bfloat16 dot product
// (vdpbf16ps). Only this file is compiled for that ISA; gemm_bf16.cpp calls
// in after checking the CPU.

// GCC 12's AVX-512 headers read deliberately undefined registers
// (_mm512_undefined_*), which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "slm/tensor/gemm_bf16.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512bf16,avx2,fma")

namespace qx_slm::tensor::detail {
namespace {

constexpr std::size_t kT = kGemmTokens;
// Weight rows per register tile: 2 × kRows accumulators, two token vectors
// and a broadcast stay within the 32 vector registers.
constexpr std::size_t kRows = 12;

std::uint32_t word_at(const std::uint16_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The products of one block's tokens with R weight rows starting at `w`,
// over all columns, written to out[t·ldo + r] for t < tokens.
template <std::size_t R>
void tile(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w, std::size_t cols, float* out,
          std::size_t ldo) {
  __m512 lo[R], hi[R];
  const std::uint16_t* row[R];
  for (std::size_t r = 0; r < R; ++r) {
    lo[r] = _mm512_setzero_ps();
    hi[r] = _mm512_setzero_ps();
    row[r] = w + r * cols;
  }
  const std::size_t pairs = cols / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    const __m512bh a0 = (__m512bh)_mm512_loadu_si512(packed + p * kT);
    const __m512bh a1 = (__m512bh)_mm512_loadu_si512(packed + p * kT + 16);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512bh b = (__m512bh)_mm512_set1_epi32(static_cast<int>(word_at(row[r] + 2 * p)));
      lo[r] = _mm512_dpbf16_ps(lo[r], a0, b);
      hi[r] = _mm512_dpbf16_ps(hi[r], a1, b);
    }
  }
  if (cols % 2) {
    // The last column alone: its pair's high half is zero on both sides.
    const __m512bh a0 = (__m512bh)_mm512_loadu_si512(packed + pairs * kT);
    const __m512bh a1 = (__m512bh)_mm512_loadu_si512(packed + pairs * kT + 16);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512bh b = (__m512bh)_mm512_set1_epi32(static_cast<int>(row[r][cols - 1]));
      lo[r] = _mm512_dpbf16_ps(lo[r], a0, b);
      hi[r] = _mm512_dpbf16_ps(hi[r], a1, b);
    }
  }
  // Token-major out of row-major registers: through a small buffer.
  alignas(64) float buf[R][kT];
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_store_ps(buf[r], lo[r]);
    _mm512_store_ps(buf[r] + 16, hi[r]);
  }
  for (std::size_t t = 0; t < tokens; ++t) {
    for (std::size_t r = 0; r < R; ++r) out[t * ldo + r] = buf[r][t];
  }
}

template <std::size_t... I>
constexpr auto make_tiles(std::index_sequence<I...>) {
  using Fn = void (*)(const std::uint32_t*, std::size_t, const std::uint16_t*, std::size_t, float*, std::size_t);
  return std::array<Fn, sizeof...(I)>{&tile<I + 1>...};
}
// tiles[R - 1] handles R rows.
constexpr auto kTiles = make_tiles(std::make_index_sequence<kRows>{});

}  // namespace

void gemm_bf16_pack_avx512(const float* x, std::size_t cols, std::size_t t0, std::size_t count,
                           std::uint32_t* out) {
  const std::size_t pairs = (cols + 1) / 2;
  alignas(64) std::uint32_t words[16];
  for (std::size_t t = 0; t < kT; ++t) {
    if (t >= count) {
      for (std::size_t p = 0; p < pairs; ++p) out[p * kT + t] = 0;
      continue;
    }
    const float* row = x + (t0 + t) * cols;
    for (std::size_t c = 0; c < cols; c += 32) {
      const std::size_t left = cols - c;
      __m512 v0, v1;
      if (left >= 32) {
        v0 = _mm512_loadu_ps(row + c);
        v1 = _mm512_loadu_ps(row + c + 16);
      } else {
        const auto m0 = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const auto m1 = static_cast<__mmask16>(left > 16 ? (1u << (left - 16)) - 1 : 0);
        v0 = _mm512_maskz_loadu_ps(m0, row + c);
        v1 = _mm512_maskz_loadu_ps(m1, row + c + 16);
      }
      // Element i of the result is v0[i] for i < 16, then v1: the columns in
      // order, two to a 32-bit word.
      _mm512_store_si512(words, (__m512i)_mm512_cvtne2ps_pbh(v1, v0));
      const std::size_t n = std::min<std::size_t>(16, (left + 1) / 2);
      for (std::size_t i = 0; i < n; ++i) out[(c / 2 + i) * kT + t] = words[i];
    }
  }
}

void gemm_bf16_block_avx512(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w,
                            std::size_t cols, std::size_t r0, std::size_t r1, float* out, std::size_t ldo) {
  for (std::size_t r = r0; r < r1; r += kRows) {
    const std::size_t rows = std::min(kRows, r1 - r);
    kTiles[rows - 1](packed, tokens, w + r * cols, cols, out + r, ldo);
  }
}

}  // namespace qx_slm::tensor::detail

#pragma GCC pop_options
#pragma GCC diagnostic pop
