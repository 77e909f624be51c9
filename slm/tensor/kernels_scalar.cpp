// Portable variant: the reference the SIMD variants are tested against and
// the fallback on CPUs without AVX2.
#include <cmath>

#include "slm/tensor/convert.hpp"
#include "slm/tensor/kernel_table.hpp"

namespace qx_slm::tensor::detail {

namespace {

// Computes rows r0 up to but not including r1 and writes y at the absolute row number, so callers
// with disjoint row ranges can share one y. With cols = 10 the main loop covers columns 0 to 7 in
// four sums, and the tail adds columns 8 and 9 to acc[0].
void gemv_f32(const float* w, std::size_t cols, const float* x, float* y, std::size_t r0, std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r) {
    const float* row = w + r * cols;
    float acc[4] = {0, 0, 0, 0};
    std::size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
      for (int k = 0; k < 4; ++k) acc[k] += row[c + k] * x[c + k];
    }
    for (; c < cols; ++c) acc[0] += row[c] * x[c];
    y[r] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
}

// Sums in the same order as gemv_f32, widening one weight at a time, so the two must change
// together.
void gemv_bf16(const std::uint16_t* w, std::size_t cols, const float* x, float* y, std::size_t r0, std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r) {
    const std::uint16_t* row = w + r * cols;
    float acc[4] = {0, 0, 0, 0};
    std::size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
      for (int k = 0; k < 4; ++k) acc[k] += bf16_to_f32(row[c + k]) * x[c + k];
    }
    for (; c < cols; ++c) acc[0] += bf16_to_f32(row[c]) * x[c];
    y[r] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
}

float widen(float w) { return w; }
float widen(std::uint16_t w) { return bf16_to_f32(w); }

// Clearing out first makes n = 0 yield zeros. Rows are then added one after another, which walks v
// in address order.
template <class W>
void weighted_rows(const W* v, std::size_t dim, const float* p, std::size_t n, float* out) {
  for (std::size_t d = 0; d < dim; ++d) out[d] = 0.0f;
  for (std::size_t t = 0; t < n; ++t) {
    const W* row = v + t * dim;
    for (std::size_t d = 0; d < dim; ++d) out[d] += p[t] * widen(row[d]);
  }
}

void weighted_rows_f32(const float* v, std::size_t dim, const float* p, std::size_t n, float* out) {
  weighted_rows(v, dim, p, n, out);
}
void weighted_rows_bf16(const std::uint16_t* v, std::size_t dim, const float* p, std::size_t n, float* out) {
  weighted_rows(v, dim, p, n, out);
}

// The sum is complete before the first write, so out may be x. For x = {3, 4} and eps 0, ss is 25,
// the mean square 12.5 and inv about 0.283. A positive eps keeps inv finite for an all-zero row.
void rms_norm(float* out, const float* x, const float* weight, std::size_t n, float eps) {
  float ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * inv * weight[i];
}

// The variance divides by n, not n - 1: {1, 3} has mean 2 and variance 1, giving -1 and 1 before
// gamma and beta.
void layer_norm(float* out, const float* x, const float* gamma, const float* beta, std::size_t n, float eps) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  float mean = sum / static_cast<float>(n);
  float var = 0;
  for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
  for (std::size_t i = 0; i < n; ++i) out[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

// Subtracting the maximum keeps every exponent at or below 0 for finite input, so {1000, 1000}
// gives 0.5 each instead of overflowing.
void softmax(float* x, std::size_t n) {
  float mx = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) mx = std::fmax(mx, x[i]);
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

void silu_mul(float* out, const float* gate, const float* up, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void widen_bf16(const std::uint16_t* src, float* dst, std::size_t n) { bf16_to_f32_n(src, dst, n); }
void widen_f16(const std::uint16_t* src, float* dst, std::size_t n) { f16_to_f32_n(src, dst, n); }

// Takes 32 bytes per step and has no tail loop, hence the multiple of 64 asked of callers.
std::uint64_t read_bytes(const void* p, std::size_t bytes) {
  const auto* q = static_cast<const std::uint64_t*>(p);
  std::uint64_t acc[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 4 <= bytes / 8; i += 4) {
    for (int k = 0; k < 4; ++k) acc[k] += q[i + k];
  }
  return acc[0] + acc[1] + acc[2] + acc[3];
}

// The entries are positional and must follow the member order of KernelTable.
constexpr KernelTable kTable = {gemv_f32, gemv_bf16, weighted_rows_f32, weighted_rows_bf16, rms_norm, layer_norm, softmax,
                                silu_mul, widen_bf16, widen_f16, read_bytes};

}  // namespace

const KernelTable& scalar_kernels() { return kTable; }

}  // namespace qx_slm::tensor::detail
