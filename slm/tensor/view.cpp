/*
 * Counts the elements of a shape without overflowing and hands out typed spans over a tensor's raw
 * bytes. The three typed accessors share one helper that checks the element type, then the
 * alignment, and copies nothing.
 */
#include "slm/tensor/view.hpp"

#include <cstdint>
#include <string>

namespace qx_slm::tensor {

std::optional<std::size_t> checked_numel(std::span<const std::size_t> shape, std::size_t limit) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    // Dividing keeps the test itself from overflowing: with limit 10 and n at 4, d = 3 gives 4 > 3
    // and fails, while d = 2 gives 4 > 5 and passes. A zero dimension skips the division.
    if (d != 0 && n > limit / d) return std::nullopt;
    n *= d;
  }
  return n;
}

std::size_t TensorView::numel() const { return checked_numel(shape).value_or(0); }

namespace {

template <class T>
Result<std::span<const T>> typed(const TensorView& v, DType want) {
  if (v.dtype != want) {
    return std::unexpected(Error("tensor is " + std::string(dtype_name(v.dtype)) + ", not " +
                                 std::string(dtype_name(want))));
  }
  if (reinterpret_cast<std::uintptr_t>(v.data.data()) % alignof(T) != 0) {
    return std::unexpected(Error("tensor data is not aligned for " + std::string(dtype_name(want))));
  }
  // The length comes from the byte count, not from the shape.
  return std::span<const T>(reinterpret_cast<const T*>(v.data.data()), v.data.size() / sizeof(T));
}

}  // namespace

Result<std::span<const float>> TensorView::f32() const { return typed<float>(*this, DType::F32); }
Result<std::span<const std::uint16_t>> TensorView::bf16() const { return typed<std::uint16_t>(*this, DType::BF16); }
Result<std::span<const std::uint16_t>> TensorView::f16() const { return typed<std::uint16_t>(*this, DType::F16); }

}  // namespace qx_slm::tensor
