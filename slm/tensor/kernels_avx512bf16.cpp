// The bf16-weight GEMV on AVX-512 with the bf16 dot-product instruction: x
// is rounded to bf16 once per call and vdpbf16ps multiplies and adds pairs
// of bf16 straight from the weight rows. Widening each weight to f32 in
// registers (the exact path) costs more than the memory it streams at two
// threads; this path does not. The products are exact (8-bit mantissas), the
// sums f32; only x loses precision, to the bf16 a bf16 model's activations
// carry anyway.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slm/tensor/kernel_table.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512bf16,avx2,fma,f16c")

namespace qx_slm::tensor::detail {
namespace {

constexpr std::size_t kStep = 32;  // bf16 pairs of one register

// The four sums of a[0..4) into out[0..4).
inline void hsum4(const __m512* a, float* out) {
  const __m512 s01 =
      _mm512_add_ps(_mm512_shuffle_f32x4(a[0], a[1], 0x44), _mm512_shuffle_f32x4(a[0], a[1], 0xEE));
  const __m512 s23 =
      _mm512_add_ps(_mm512_shuffle_f32x4(a[2], a[3], 0x44), _mm512_shuffle_f32x4(a[2], a[3], 0xEE));
  __m512 t = _mm512_add_ps(_mm512_shuffle_f32x4(s01, s23, 0x88), _mm512_shuffle_f32x4(s01, s23, 0xDD));
  t = _mm512_add_ps(t, _mm512_permute_ps(t, 0x4E));
  t = _mm512_add_ps(t, _mm512_permute_ps(t, 0xB1));
  const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  _mm_storeu_ps(out, _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, t)));
}

inline __m512 dot(__m512 acc, __m512i w, __m512i x) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh&>(w), reinterpret_cast<__m512bh&>(x));
}

// Rows [0, R) of w against xb (x in bf16, zero past `cols` up to a whole
// register). The last partial register of each row is a masked load, so no
// row is read past its end.
template <std::size_t R>
void rows_dot(const std::uint16_t* w, std::size_t cols, const std::uint16_t* xb, float* y) {
  const std::size_t body = cols / kStep * kStep;
  __m512 acc[R];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < R; ++k) acc[k] = _mm512_setzero_ps();
  for (std::size_t c = 0; c < body; c += kStep) {
    const __m512i xv = _mm512_loadu_si512(xb + c);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < R; ++k) {
      // The same line of the next block of R rows: eight rows stream at
      // once and the hardware prefetcher alone falls behind. A block ahead
      // beat 512 bytes ahead in each row (whose first lines then came
      // unfetched) and two blocks ahead: 0.81-0.85 of the raw read against
      // 0.78-0.79 and 0.76-0.79 at two threads. Past the last row it
      // fetches what the next matrix or thread reads; a prefetch never faults.
      __builtin_prefetch(w + (R + k) * cols + c);
      acc[k] = dot(acc[k], _mm512_loadu_si512(w + k * cols + c), xv);
    }
  }
  if (body < cols) {
    const __mmask32 m = static_cast<__mmask32>((std::uint64_t{1} << (cols - body)) - 1);
    const __m512i xv = _mm512_loadu_si512(xb + body);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < R; ++k) acc[k] = dot(acc[k], _mm512_maskz_loadu_epi16(m, w + k * cols + body), xv);
  }
  if constexpr (R % 4 == 0) {
#pragma GCC unroll 16
    for (std::size_t k = 0; k < R; k += 4) hsum4(acc + k, y + k);
  } else {
#pragma GCC unroll 16
    for (std::size_t k = 0; k < R; ++k) y[k] = _mm512_reduce_add_ps(acc[k]);
  }
}

void gemv_bf16_dot(const std::uint16_t* w, std::size_t cols, const float* x, float* y, std::size_t r0,
                   std::size_t r1) {
  const std::size_t body = cols / kStep * kStep, padded = body + (body < cols ? kStep : 0);
  // x rounded (to nearest even) once per call; the rows then read it from L1.
  thread_local std::vector<std::uint16_t> xb;
  if (xb.size() < padded) xb.resize(padded);
  for (std::size_t c = 0; c < body; c += kStep) {
    const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(x + c + 16), _mm512_loadu_ps(x + c));
    _mm512_storeu_si512(xb.data() + c, reinterpret_cast<const __m512i&>(v));
  }
  if (body < cols) {
    const std::size_t rest = cols - body;
    const __mmask16 lo = static_cast<__mmask16>(rest >= 16 ? 0xFFFFu : (1u << rest) - 1);
    const __mmask16 hi = static_cast<__mmask16>(rest <= 16 ? 0u : (1u << (rest - 16)) - 1);
    const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, x + body + 16), _mm512_maskz_loadu_ps(lo, x + body));
    _mm512_storeu_si512(xb.data() + body, reinterpret_cast<const __m512i&>(v));
  }
  std::size_t r = r0;
  for (; r + 8 <= r1; r += 8) rows_dot<8>(w + r * cols, cols, xb.data(), y + r);
  for (; r + 4 <= r1; r += 4) rows_dot<4>(w + r * cols, cols, xb.data(), y + r);
  for (; r < r1; ++r) rows_dot<1>(w + r * cols, cols, xb.data(), y + r);
}

}  // namespace
}  // namespace qx_slm::tensor::detail

#pragma GCC pop_options

namespace qx_slm::tensor::detail {
void gemv_bf16_rounded_x(const std::uint16_t* w, std::size_t cols, const float* x, float* y, std::size_t r0,
                         std::size_t r1) {
  gemv_bf16_dot(w, cols, x, y, r0, r1);
}
}  // namespace qx_slm::tensor::detail

#pragma GCC diagnostic pop
