#pragma once

// y = x · Wᵀ for a batch of rows, shared by both engines: one row is a GEMV
// on the compute pool, several rows a GEMM: bfloat16 weights through our own
// bfloat16 GEMM where the CPU has the dot product, else through BLAS (the
// weights widened a block of rows at a time).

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

  // Several matrices over the same x (q/k/v, gate/up): the bfloat16 GEMM
  // rounds and lays out x once for all of them, in one pool job.
  struct Out {
    const Matrix* w;
    float* y;
  };
  Result<void> apply_all(std::span<const Out> outs, const float* x, std::size_t n);

 private:
  std::vector<float> scratch_;
};

// Copies rows [r0, r1) of `w` into `out` as floats.
void widen_rows(const Matrix& w, std::size_t r0, std::size_t r1, float* out);

}  // namespace qx_slm::engines
