// AVX-512F variant. Everything between the target pragmas is in an anonymous
// namespace; only the table getter below leaves this file.

// GCC 12's AVX-512 headers read deliberately undefined registers
// (_mm512_undefined_*), which its own warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "slm/tensor/kernel_table.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma,f16c")

namespace qx_slm::tensor::detail {
namespace {

struct V {
  using reg = __m512;
  static constexpr std::size_t kWidth = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg set1(float f) { return _mm512_set1_ps(f); }
  static reg loadu(const float* p) { return _mm512_loadu_ps(p); }
  static reg widen(const float* p) { return _mm512_loadu_ps(p); }
  static reg widen(const std::uint16_t* p) {
    __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(v, 16));
  }
  // 32 bf16 in one load: the even elements are the low halves of the 32-bit
  // lanes, the odd ones the high halves, so a shift and a mask widen both
  // without a shuffle.
  static constexpr std::size_t kGemvRows = 8;
  static void split_bf16(const std::uint16_t* p, reg& even, reg& odd) {
    __m512i w = _mm512_loadu_si512(p);
    // One load for both halves: left to itself the compiler folds it into
    // the shift and the mask, reading the weights from L1 twice.
    asm("" : "+v"(w));
    even = _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
    odd = _mm512_castsi512_ps(_mm512_and_si512(w, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  // x[0..32) to its 16 even elements, then its 16 odd ones.
  static void deinterleave(const float* x, float* out) {
    const __m512 a = _mm512_loadu_ps(x), b = _mm512_loadu_ps(x + 16);
    const __m512i ev = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i od = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    _mm512_storeu_ps(out, _mm512_permutex2var_ps(a, ev, b));
    _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(a, od, b));
  }
  // The inverse: 32 floats in order from their even and odd halves.
  static void interleave(reg even, reg odd, float* out) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(out, _mm512_permutex2var_ps(even, lo, odd));
    _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(even, hi, odd));
  }
  static reg widen_half(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static void storeu(float* p, reg v) { _mm512_storeu_ps(p, v); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
  static reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
  static float hsum(reg v) { return _mm512_reduce_add_ps(v); }
  // The four sums of a[0..4) into out[0..4): two rounds of adding halves
  // across registers, then one within each 128-bit lane.
  static void hsum4(const reg* a, float* out) {
    const reg s01 = add(_mm512_shuffle_f32x4(a[0], a[1], 0x44), _mm512_shuffle_f32x4(a[0], a[1], 0xEE));
    const reg s23 = add(_mm512_shuffle_f32x4(a[2], a[3], 0x44), _mm512_shuffle_f32x4(a[2], a[3], 0xEE));
    // Lane i now holds four partial sums of a[i].
    reg t = add(_mm512_shuffle_f32x4(s01, s23, 0x88), _mm512_shuffle_f32x4(s01, s23, 0xDD));
    t = add(t, _mm512_permute_ps(t, 0x4E));
    t = add(t, _mm512_permute_ps(t, 0xB1));
    const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    _mm_storeu_ps(out, _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, t)));
  }
  static float hmax(reg v) { return _mm512_reduce_max_ps(v); }
  static reg exp(reg x) {
    x = _mm512_min_ps(_mm512_max_ps(x, set1(-88.3762626647949f)), set1(88.3762626647949f));
    reg fx = _mm512_roundscale_ps(fmadd(x, set1(1.44269504088896341f), set1(0.5f)), _MM_FROUND_TO_NEG_INF);
    x = _mm512_fnmadd_ps(fx, set1(0.693359375f), x);
    x = _mm512_fnmadd_ps(fx, set1(-2.12194440e-4f), x);
    reg y = set1(1.9875691500e-4f);
    y = fmadd(y, x, set1(1.3981999507e-3f));
    y = fmadd(y, x, set1(8.3334519073e-3f));
    y = fmadd(y, x, set1(4.1665795894e-2f));
    y = fmadd(y, x, set1(1.6666665459e-1f));
    y = fmadd(y, x, set1(5.0000001201e-1f));
    y = fmadd(y, mul(x, x), add(x, set1(1.0f)));
    __m512i n = _mm512_add_epi32(_mm512_cvtps_epi32(fx), _mm512_set1_epi32(127));
    return mul(y, _mm512_castsi512_ps(_mm512_slli_epi32(n, 23)));
  }
  // One sequential stream, four lines per step into four sums. The range
  // is a 1 MB piece that all threads take near one another; inside it,
  // eight far-apart streams with a software prefetch lost to a plain read
  // (2 threads, 2 MB pages: 29-39 GB/s against 31-44), where this one reads
  // 39-41 against the plain read's 30-33.
  static std::uint64_t read_bytes(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    const std::size_t lines = bytes / 64;
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 4 <= lines; i += 4) {
      a0 = _mm512_add_epi64(a0, _mm512_loadu_si512(c + i * 64));
      a1 = _mm512_add_epi64(a1, _mm512_loadu_si512(c + i * 64 + 64));
      a2 = _mm512_add_epi64(a2, _mm512_loadu_si512(c + i * 64 + 128));
      a3 = _mm512_add_epi64(a3, _mm512_loadu_si512(c + i * 64 + 192));
    }
    __m512i t = _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3));
    for (; i < lines; ++i) t = _mm512_add_epi64(t, _mm512_loadu_si512(c + i * 64));
    // The intrinsic's reduction adds signed lanes, which may overflow; the
    // sum wraps on purpose.
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, t);
    std::uint64_t sum = 0;
    for (std::uint64_t v : lanes) sum += v;
    return sum;
  }
};

#include "slm/tensor/kernels_simd.inc"

}  // namespace
}  // namespace qx_slm::tensor::detail

#pragma GCC pop_options

namespace qx_slm::tensor::detail {
const KernelTable& avx512_kernels() { return kTable; }
}  // namespace qx_slm::tensor::detail

#pragma GCC diagnostic pop
