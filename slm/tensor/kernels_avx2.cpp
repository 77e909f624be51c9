// AVX2 + FMA + F16C variant. Everything between the target pragmas is in an
// anonymous namespace; only the table getter below leaves this file.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slm/tensor/kernel_table.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

namespace qx_slm::tensor::detail {
namespace {

struct V {
  using reg = __m256;
  static constexpr std::size_t kWidth = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg set1(float f) { return _mm256_set1_ps(f); }
  static reg loadu(const float* p) { return _mm256_loadu_ps(p); }
  static reg widen(const float* p) { return _mm256_loadu_ps(p); }
  static reg widen(const std::uint16_t* p) {
    __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
  }
  // 16 bf16 in one load: the even elements are the low halves of the 32-bit
  // lanes, the odd ones the high halves, so a shift and a mask widen both
  // without a shuffle. Four rows per pass keep the accumulators in the 16
  // registers.
  static constexpr std::size_t kGemvRows = 4;
  static void split_bf16(const std::uint16_t* p, reg& even, reg& odd) {
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // One load for both halves: left to itself the compiler folds it into
    // the shift and the mask, reading the weights from L1 twice.
    asm("" : "+v"(w));
    even = _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    odd = _mm256_castsi256_ps(_mm256_and_si256(w, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  // x[0..16) to its 8 even elements, then its 8 odd ones.
  static void deinterleave(const float* x, float* out) {
    const __m256 a = _mm256_loadu_ps(x), b = _mm256_loadu_ps(x + 8);
    // shuffle_ps works within 128-bit halves: [a0 a2 b0 b2 | a4 a6 b4 b6];
    // the 64-bit permute puts the halves in order.
    const __m256 e = _mm256_shuffle_ps(a, b, 0x88), o = _mm256_shuffle_ps(a, b, 0xDD);
    _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xD8)));
    _mm256_storeu_ps(out + 8, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xD8)));
  }
  // The inverse: 16 floats in order from their even and odd halves.
  static void interleave(reg even, reg odd, float* out) {
    const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  static reg widen_half(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void storeu(float* p, reg v) { _mm256_storeu_ps(p, v); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
  static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
  static float hsum(reg v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // The four sums of a[0..4) into out[0..4).
  static void hsum4(const reg* a, float* out) {
    const reg h = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
  }
  static float hmax(reg v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // Cephes-style exp: range reduction by ln 2, degree-6 polynomial, 2^n
  // built in the exponent bits. About 1 ulp over the clamped range.
  static reg exp(reg x) {
    x = _mm256_min_ps(_mm256_max_ps(x, set1(-88.3762626647949f)), set1(88.3762626647949f));
    reg fx = _mm256_floor_ps(fmadd(x, set1(1.44269504088896341f), set1(0.5f)));
    x = _mm256_fnmadd_ps(fx, set1(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, set1(-2.12194440e-4f), x);
    reg y = set1(1.9875691500e-4f);
    y = fmadd(y, x, set1(1.3981999507e-3f));
    y = fmadd(y, x, set1(8.3334519073e-3f));
    y = fmadd(y, x, set1(4.1665795894e-2f));
    y = fmadd(y, x, set1(1.6666665459e-1f));
    y = fmadd(y, x, set1(5.0000001201e-1f));
    y = fmadd(y, mul(x, x), add(x, set1(1.0f)));
    __m256i n = _mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127));
    return mul(y, _mm256_castsi256_ps(_mm256_slli_epi32(n, 23)));
  }
  // Four loads in flight per step into four sums; bytes is a multiple of 64.
  static std::uint64_t read_bytes(const void* p, std::size_t bytes) {
    const auto* q = static_cast<const __m256i*>(p);
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    const std::size_t n = bytes / 32;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a = _mm256_add_epi64(a, _mm256_loadu_si256(q + i));
      b = _mm256_add_epi64(b, _mm256_loadu_si256(q + i + 1));
      c = _mm256_add_epi64(c, _mm256_loadu_si256(q + i + 2));
      d = _mm256_add_epi64(d, _mm256_loadu_si256(q + i + 3));
    }
    for (; i < n; ++i) a = _mm256_add_epi64(a, _mm256_loadu_si256(q + i));
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
};

#include "slm/tensor/kernels_simd.inc"

}  // namespace
}  // namespace qx_slm::tensor::detail

#pragma GCC pop_options

namespace qx_slm::tensor::detail {
const KernelTable& avx2_kernels() { return kTable; }
}  // namespace qx_slm::tensor::detail
