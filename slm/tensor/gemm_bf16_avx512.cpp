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

constexpr std::size_t kT = kGemmBf16Tokens;
// Weight rows per register tile: 2 × kRows accumulators, two token vectors
// and a broadcast stay within the 32 vector registers.
constexpr std::size_t kRows = 12;

std::uint32_t word_at(const std::uint16_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The products of one block's tokens with R weight rows starting at `w`,
// over all columns, written to out[t·ldo + r] for t < tokens. S is the
// slices per column pair: 1, or 2 where each pair's words are followed by
// those of the rounding residual of the same tokens (x ≈ hi + lo).
template <std::size_t R, std::size_t S>
void tile(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w, std::size_t ldw, std::size_t cols,
          float* out, std::size_t ldo) {
  __m512 first[R], second[R];  // tokens 0-15 and 16-31
  const std::uint16_t* row[R];
  for (std::size_t r = 0; r < R; ++r) {
    first[r] = _mm512_setzero_ps();
    second[r] = _mm512_setzero_ps();
    row[r] = w + r * ldw;
  }
  auto step = [&](const std::uint32_t* a, auto weight_word) {
    for (std::size_t s = 0; s < S; ++s) {
      const __m512bh a0 = (__m512bh)_mm512_loadu_si512(a + s * kT);
      const __m512bh a1 = (__m512bh)_mm512_loadu_si512(a + s * kT + 16);
      for (std::size_t r = 0; r < R; ++r) {
        const __m512bh b = (__m512bh)_mm512_set1_epi32(static_cast<int>(weight_word(r)));
        first[r] = _mm512_dpbf16_ps(first[r], a0, b);
        second[r] = _mm512_dpbf16_ps(second[r], a1, b);
      }
    }
  };
  const std::size_t pairs = cols / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    step(packed + p * S * kT, [&](std::size_t r) { return word_at(row[r] + 2 * p); });
  }
  // The last column alone: its pair's high half is zero on both sides.
  if (cols % 2) step(packed + pairs * S * kT, [&](std::size_t r) { return std::uint32_t{row[r][cols - 1]}; });
  // Token-major out of row-major registers: through a small buffer.
  alignas(64) float buf[R][kT];
  for (std::size_t r = 0; r < R; ++r) {
    _mm512_store_ps(buf[r], first[r]);
    _mm512_store_ps(buf[r] + 16, second[r]);
  }
  for (std::size_t t = 0; t < tokens; ++t) {
    for (std::size_t r = 0; r < R; ++r) out[t * ldo + r] = buf[r][t];
  }
}

using TileFn = void (*)(const std::uint32_t*, std::size_t, const std::uint16_t*, std::size_t, std::size_t, float*,
                        std::size_t);
template <std::size_t S, std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> make_tiles(std::index_sequence<I...>) {
  return {&tile<I + 1, S>...};
}
// kTiles[S - 1][R - 1] handles R rows of S slices.
constexpr std::array<std::array<TileFn, kRows>, 2> kTiles{make_tiles<1>(std::make_index_sequence<kRows>{}),
                                                          make_tiles<2>(std::make_index_sequence<kRows>{})};

// The rounded halves of 16 floats and their residuals.
__m512 widen(__m256bh h) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32((__m256i)h), 16));
}

void pack(const float* x, std::size_t ldx, std::size_t cols, std::size_t count, std::uint32_t* out, bool split) {
  const std::size_t pairs = (cols + 1) / 2, stride = (split ? 2 : 1) * kT;
  alignas(64) std::uint32_t words[2][16];
  for (std::size_t t = 0; t < kT; ++t) {
    if (t >= count) {
      for (std::size_t p = 0; p < pairs; ++p) {
        out[p * stride + t] = 0;
        if (split) out[p * stride + kT + t] = 0;
      }
      continue;
    }
    const float* row = x + t * ldx;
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
      _mm512_store_si512(words[0], (__m512i)_mm512_cvtne2ps_pbh(v1, v0));
      if (split) {
        const __m512 r0 = _mm512_sub_ps(v0, widen(_mm512_cvtneps_pbh(v0)));
        const __m512 r1 = _mm512_sub_ps(v1, widen(_mm512_cvtneps_pbh(v1)));
        _mm512_store_si512(words[1], (__m512i)_mm512_cvtne2ps_pbh(r1, r0));
      }
      const std::size_t n = std::min<std::size_t>(16, (left + 1) / 2);
      for (std::size_t i = 0; i < n; ++i) {
        out[(c / 2 + i) * stride + t] = words[0][i];
        if (split) out[(c / 2 + i) * stride + kT + t] = words[1][i];
      }
    }
  }
}

}  // namespace

void gemm_bf16_pack_avx512(const float* x, std::size_t ldx, std::size_t cols, std::size_t count, std::uint32_t* out,
                           bool split) {
  pack(x, ldx, cols, count, out, split);
}

void gemm_bf16_block_avx512(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w,
                            std::size_t ldw, std::size_t cols, std::size_t rows, float* out, std::size_t ldo,
                            bool split) {
  const auto& tiles = kTiles[split ? 1 : 0];
  for (std::size_t r = 0; r < rows; r += kRows) {
    tiles[std::min(kRows, rows - r) - 1](packed, tokens, w + r * ldw, ldw, cols, out + r, ldo);
  }
}

}  // namespace qx_slm::tensor::detail

#pragma GCC pop_options
#pragma GCC diagnostic pop
