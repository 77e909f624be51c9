#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tensor/dtype.hpp"

namespace qx_slm::tensor {

// A borrowed tensor: element type, shape and raw little-endian bytes. It
// does not own its bytes; whoever made it (a mapped file, a buffer) must
// outlive it.
struct TensorView {
  DType dtype = DType::F32;
  std::vector<std::size_t> shape;
  std::span<const std::byte> data;

  std::size_t numel() const;

  // Typed access without copying. Fails when the element type differs or
  // the bytes are not aligned for the element type.
  Result<std::span<const float>> f32() const;
  Result<std::span<const std::uint16_t>> bf16() const;  // raw bfloat16 bit patterns
  Result<std::span<const std::uint16_t>> f16() const;   // raw IEEE half bit patterns
};

// Product of a shape with overflow checking; absent when it overflows
// `limit`.
std::optional<std::size_t> checked_numel(std::span<const std::size_t> shape, std::size_t limit = SIZE_MAX);

}  // namespace qx_slm::tensor
