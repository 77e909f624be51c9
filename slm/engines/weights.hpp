#pragma once

// Weights of one model, read from safetensors files into memory in 2 MB
// pages (the file is not kept mapped: how fast a mapping reads depends on
// how the page cache happens to hold the file) in the number format the
// engine runs in: a tensor already in that format is used where it was
// read, any other float tensor is converted once at load, into 2 MB pages
// too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tensor/dtype.hpp"
#include "slm/tensor/huge_buffer.hpp"
#include "slm/tensor/safetensors.hpp"

namespace qx_slm::engines {

// A 2-D (or 1-D) weight in F32 or BF16, rows × cols, row-major.
struct Matrix {
  const void* data = nullptr;
  tensor::DType dtype = tensor::DType::F32;
  std::size_t rows = 0;
  std::size_t cols = 0;

  const float* f32() const { return static_cast<const float*>(data); }
  const std::uint16_t* bf16() const { return static_cast<const std::uint16_t*>(data); }
};

class WeightStore {
 public:
  static Result<WeightStore> open(const std::vector<std::filesystem::path>& files);

  // The tensor `name` with exactly `shape` (one or two dimensions), in
  // `dtype` (F32 or BF16). A missing tensor, another shape or a non-float
  // element type is an error naming the tensor.
  Result<Matrix> get(std::string_view name, std::span<const std::size_t> shape, tensor::DType dtype);
  // A 1-D F32 tensor of `n` values (norms, biases): `get` with that shape.
  Result<const float*> vector_f32(const std::string& name, std::size_t n);
  bool contains(std::string_view name) const;
  // The shape of tensor `name`, or null when there is none.
  const std::vector<std::size_t>* shape(std::string_view name) const;
  // Gives back the memory of the tensors read but not handed out in place
  // (converted ones, unused ones): a model calls it once it holds all its
  // weights, so that converting a model does not hold it twice. `get`
  // fails after.
  void release_unused();

 private:
  const tensor::TensorView* find(std::string_view name, std::size_t* file = nullptr) const;

  std::vector<tensor::SafetensorsFile> files_;
  // Per file, the bytes handed out in place.
  std::vector<std::vector<std::span<const std::byte>>> in_place_;
  bool released_ = false;
  // Converted copies; the buffers never move once made.
  std::vector<tensor::HugeBuffer> owned_;
};

}  // namespace qx_slm::engines

// Assigns the value of a Result to `dst`, or returns its error from the
// enclosing loader.
#define QX_TRY_SET(dst, expr)                               \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = *r_;                                              \
  } while (0)
