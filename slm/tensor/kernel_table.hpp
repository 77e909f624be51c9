#pragma once

// One table of function pointers per instruction-set variant. Each variant
// lives in its own translation unit compiled with target attributes, so the
// rest of the program stays at the baseline ISA and runs on any x86-64.

#include <cstddef>
#include <cstdint>

namespace qx_slm::tensor::detail {

struct KernelTable {
  // y[r] = dot(row r of w, x) for r in [r0, r1); rows are `cols` apart.
  void (*gemv_f32)(const float* w, std::size_t cols, const float* x, float* y, std::size_t r0, std::size_t r1);
  // Same with bfloat16 weights, widened in registers; sums stay in f32.
  void (*gemv_bf16)(const std::uint16_t* w, std::size_t cols, const float* x, float* y, std::size_t r0,
                    std::size_t r1);
  // out[d] = sum over t < n of p[t] · v[t·dim + d], for d < dim: attention
  // over a value cache, read once front to back.
  void (*weighted_rows_f32)(const float* v, std::size_t dim, const float* p, std::size_t n, float* out);
  void (*weighted_rows_bf16)(const std::uint16_t* v, std::size_t dim, const float* p, std::size_t n, float* out);
  void (*rms_norm)(float* out, const float* x, const float* weight, std::size_t n, float eps);
  void (*layer_norm)(float* out, const float* x, const float* gamma, const float* beta, std::size_t n, float eps);
  void (*softmax)(float* x, std::size_t n);
  void (*silu_mul)(float* out, const float* gate, const float* up, std::size_t n);
  void (*bf16_to_f32)(const std::uint16_t* src, float* dst, std::size_t n);
  void (*f16_to_f32)(const std::uint16_t* src, float* dst, std::size_t n);
  // Reads `bytes` bytes (a multiple of 64) as fast as the ISA allows and
  // returns a value that depends on all of them: the raw-read baseline.
  std::uint64_t (*read_bytes)(const void* p, std::size_t bytes);
};

const KernelTable& scalar_kernels();
const KernelTable& avx2_kernels();
const KernelTable& avx512_kernels();
// gemv_bf16 with x rounded to bf16 and vdpbf16ps: only where the CPU has
// AVX512_BF16 and AVX512BW.
void gemv_bf16_rounded_x(const std::uint16_t* w, std::size_t cols, const float* x, float* y, std::size_t r0,
                         std::size_t r1);

}  // namespace qx_slm::tensor::detail
