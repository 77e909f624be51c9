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

inline __m512 dot(__m512 acc, __m512i w, __m512i x) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh&>(w), reinterpret_cast<__m512bh&>(x));
}

// One row against xb (x in bf16, zero past `cols` up to a whole register)
// in four sums, row after row, so a thread's rows are one sequential stream
// as in the raw read; the last partial register is a masked load, so no row
// is read past its end. Eight rows at once (eight streams, each prefetched a
// block ahead) read at 0.80-0.85 of the raw read at two threads, this at
// 0.90-0.98, measured in alternation.
inline float row_dot(const std::uint16_t* w, std::size_t cols, const std::uint16_t* xb) {
  const std::size_t body = cols / kStep * kStep;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t c = 0;
  for (; c + 4 * kStep <= body; c += 4 * kStep) {
    a0 = dot(a0, _mm512_loadu_si512(w + c), _mm512_loadu_si512(xb + c));
    a1 = dot(a1, _mm512_loadu_si512(w + c + kStep), _mm512_loadu_si512(xb + c + kStep));
    a2 = dot(a2, _mm512_loadu_si512(w + c + 2 * kStep), _mm512_loadu_si512(xb + c + 2 * kStep));
    a3 = dot(a3, _mm512_loadu_si512(w + c + 3 * kStep), _mm512_loadu_si512(xb + c + 3 * kStep));
  }
  for (; c < body; c += kStep) a0 = dot(a0, _mm512_loadu_si512(w + c), _mm512_loadu_si512(xb + c));
  if (body < cols) {
    const __mmask32 m = static_cast<__mmask32>((std::uint64_t{1} << (cols - body)) - 1);
    a1 = dot(a1, _mm512_maskz_loadu_epi16(m, w + body), _mm512_loadu_si512(xb + body));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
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
  for (std::size_t r = r0; r < r1; ++r) y[r] = row_dot(w + r * cols, cols, xb.data());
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
