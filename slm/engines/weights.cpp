#include "slm/engines/weights.hpp"

#include <array>
#include <cstring>

#include "slm/tensor/convert.hpp"

namespace qx_slm::engines {

namespace {

std::string shape_text(std::span<const std::size_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

}  // namespace

Result<WeightStore> WeightStore::open(const std::vector<std::filesystem::path>& files) {
  WeightStore store;
  for (const auto& path : files) {
    auto f = tensor::SafetensorsFile::open(path);
    if (!f) return std::unexpected(std::move(f.error()).context("cannot open weight file \"" + path.string() + "\""));
    store.files_.push_back(std::move(*f));
  }
  return store;
}

const tensor::TensorView* WeightStore::find(std::string_view name) const {
  for (const auto& f : files_) {
    if (const auto* v = f.find(name)) return v;
  }
  return nullptr;
}

bool WeightStore::contains(std::string_view name) const { return find(name) != nullptr; }

const std::vector<std::size_t>* WeightStore::shape(std::string_view name) const {
  const auto* v = find(name);
  return v ? &v->shape : nullptr;
}

Result<Matrix> WeightStore::get(std::string_view name, std::span<const std::size_t> shape, tensor::DType dtype) {
  const tensor::TensorView* v = find(name);
  if (v == nullptr) return fail("missing tensor " + std::string(name) + " in the weights");
  if (!std::equal(v->shape.begin(), v->shape.end(), shape.begin(), shape.end())) {
    return fail("tensor " + std::string(name) + " has shape " + shape_text(v->shape) + ", expected " +
                shape_text(shape));
  }
  if (!tensor::is_float(v->dtype)) {
    return fail("tensor " + std::string(name) + " has element type " + std::string(tensor::dtype_name(v->dtype)) +
                ", expected a float type");
  }
  Matrix m;
  m.dtype = dtype;
  m.rows = shape.size() == 2 ? shape[0] : 1;
  m.cols = shape.empty() ? 1 : shape.back();
  const std::size_t n = v->numel();
  if (v->dtype == dtype && aligned(v->data.data(), tensor::dtype_size(dtype))) {
    m.data = v->data.data();  // mapped in place
    return m;
  }
  if (dtype == tensor::DType::F32) {
    auto wide = tensor::to_f32(*v);
    if (!wide) return std::unexpected(std::move(wide.error()).context("cannot convert tensor " + std::string(name)));
    m.data = wide->data();  // the buffer stays put when the vector moves
    owned_f32_.push_back(std::move(*wide));
    return m;
  }
  if (dtype != tensor::DType::BF16) return fail("weights are held as F32 or BF16 only");
  auto buf = std::make_unique<std::uint16_t[]>(n);
  if (v->dtype == tensor::DType::BF16) {
    std::memcpy(buf.get(), v->data.data(), n * 2);  // unaligned source
  } else {
    auto wide = tensor::to_f32(*v);
    if (!wide) return std::unexpected(std::move(wide.error()).context("cannot convert tensor " + std::string(name)));
    for (std::size_t i = 0; i < n; ++i) buf[i] = tensor::f32_to_bf16((*wide)[i]);
  }
  m.data = buf.get();
  owned_bf16_.push_back(std::move(buf));
  return m;
}

Result<const float*> WeightStore::vector_f32(const std::string& name, std::size_t n) {
  auto r = get(name, std::array{n}, tensor::DType::F32);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->f32();
}

}  // namespace qx_slm::engines
