#pragma once

// y = x · Wᵀ for a batch of rows, shared by both engines: one row is a GEMV
// on the compute pool, several rows a GEMM through BLAS (bfloat16 weights
// widened a block of rows at a time).

#include <cstddef>
#include <span>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/engines/weights.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::engines {

class Linear {
 public:
  // x: n × w.cols, y: n × w.rows. `input` applies to one row (a GEMV).
  Result<void> apply(const Matrix& w, const float* x, std::size_t n, float* y,
                     tensor::GemvInput input = tensor::GemvInput::Exact);

 private:
  std::vector<float> scratch_;
};

// Copies rows [r0, r1) of `w` into `out` as floats.
void widen_rows(const Matrix& w, std::size_t r0, std::size_t r1, float* out);

}  // namespace qx_slm::engines
