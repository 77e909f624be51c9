#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tensor/view.hpp"

namespace qx_slm::tensor {

// bfloat16 is the top half of an f32: widening is a 16-bit shift.
inline float bf16_to_f32(std::uint16_t h) {
  std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f;
}

// Rounds to nearest, ties to even; NaN stays NaN (quiet, same sign).
std::uint16_t f32_to_bf16(float f);

float f16_to_f32(std::uint16_t h);
// Rounds to nearest, ties to even; overflow gives infinity, NaN stays NaN.
std::uint16_t f32_to_f16(float f);

// Widens any float tensor (F16, BF16, F32, F64) to f32; the bytes may have
// any alignment. Other element types are an error.
Result<std::vector<float>> to_f32(const TensorView& view);
// The same into `out`, which holds exactly the tensor's element count.
Result<void> to_f32(const TensorView& view, std::span<float> out);

// Narrows f32 values to `dtype` (F16, BF16, F32 or F64) as little-endian
// bytes.
Result<std::vector<std::byte>> from_f32(std::span<const float> values, DType dtype);

// Bulk widening used by the kernels' callers; n elements.
void bf16_to_f32_n(const std::uint16_t* src, float* dst, std::size_t n);
void f16_to_f32_n(const std::uint16_t* src, float* dst, std::size_t n);

}  // namespace qx_slm::tensor
