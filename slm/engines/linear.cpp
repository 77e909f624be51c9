/*
 * Multiplies rows of x by weight matrices, choosing the kernel by row count and number format. One
 * row goes to gemv; several go to the bfloat16 GEMM if weights and processor allow it, otherwise
 * to sgemm, with bfloat16 weights widened first. apply_all uses one shared call where it can and
 * falls back to apply per matrix.
 */
#include "slm/engines/linear.hpp"

#include <algorithm>
#include <cstring>

#include "slm/tensor/gemm_bf16.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::engines {

namespace {
// Rows of a bfloat16 matrix widened per GEMM call: small enough to stay in
// cache, large enough for BLAS to run well.
constexpr std::size_t kWidenRows = 256;
}  // namespace

void widen_rows(const Matrix& w, std::size_t r0, std::size_t r1, float* out) {
  const std::size_t n = (r1 - r0) * w.cols;
  if (w.dtype == tensor::DType::F32) {
    std::memcpy(out, w.f32() + r0 * w.cols, n * sizeof(float));
  } else {
    tensor::bf16_to_f32(w.bf16() + r0 * w.cols, out, n);
  }
}

Result<void> Linear::apply(const Matrix& w, const float* x, std::size_t n, float* y, tensor::GemvInput input) {
  if (n == 0) return {};
  if (n == 1) {
    tensor::GemvRows set{w.data, w.dtype, w.rows, y};
    return tensor::gemv(std::span(&set, 1), x, w.cols, input);
  }
  if (w.dtype == tensor::DType::BF16 && tensor::gemm_bf16_supported()) {
    const tensor::GemvRows set{w.data, w.dtype, w.rows, y};
    return tensor::gemm_bf16(std::span(&set, 1), x, n, w.cols);
  }
  if (w.dtype == tensor::DType::F32) {
    return tensor::sgemm(false, true, n, w.rows, w.cols, 1.0f, x, w.cols, w.f32(), w.cols, 0.0f, y, w.rows);
  }
  // Holds one block and is reused between calls, so two threads must not share a Linear. 600 rows
  // become blocks [0, 256), [256, 512) and [512, 600).
  scratch_.resize(kWidenRows * w.cols);
  for (std::size_t r0 = 0; r0 < w.rows; r0 += kWidenRows) {
    const std::size_t r1 = std::min(w.rows, r0 + kWidenRows);
    widen_rows(w, r0, r1, scratch_.data());
    // Each block of weight rows fills columns r0 to r1 of y; the stride stays w.rows, the full
    // width of y.
    auto ok = tensor::sgemm(false, true, n, r1 - r0, w.cols, 1.0f, x, w.cols, scratch_.data(), w.cols, 0.0f, y + r0,
                            w.rows);
    if (!ok) return ok;
  }
  return {};
}

Result<void> Linear::apply_all(std::span<const Out> outs, const float* x, std::size_t n) {
  // x is laid out once for all matrices, so they must agree on the column count.
  const bool shared = n > 1 && tensor::gemm_bf16_supported() && !outs.empty() &&
                      std::all_of(outs.begin(), outs.end(), [&](const Out& o) {
                        return o.w->dtype == tensor::DType::BF16 && o.w->cols == outs.front().w->cols;
                      });
  if (!shared) {
    for (const Out& o : outs) {
      if (auto ok = apply(*o.w, x, n, o.y); !ok) return ok;
    }
    return {};
  }
  std::vector<tensor::GemvRows> sets;
  sets.reserve(outs.size());
  for (const Out& o : outs) sets.push_back({o.w->data, o.w->dtype, o.w->rows, o.y});
  return tensor::gemm_bf16(sets, x, n, outs.front().w->cols);
}

}  // namespace qx_slm::engines
