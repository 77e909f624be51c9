/*
 * Loads the tensors of one or more safetensors files and hands them out as plain matrices in the
 * number format asked for. A request looks the name up across the files, checks shape and element
 * type, then either points into the bytes read or fills a new buffer that the store keeps. Bytes
 * handed out directly are noted per file, and the release step uses those notes to decide what
 * must stay. All requests therefore have to come before the release, and the returned pointers
 * rely on the store for their memory.
 */
#include "slm/engines/weights.hpp"

#include <array>
#include <cstring>

#include "slm/tensor/convert.hpp"

namespace qx_slm::engines {

namespace {

// Gives "[1024, 16]" for the sizes 1024 and 16, and "[]" for no dimensions.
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
    auto f = tensor::SafetensorsFile::read(path);
    if (!f) return std::unexpected(std::move(f.error()).context("cannot open weight file \"" + path.string() + "\""));
    store.files_.push_back(std::move(*f));
  }
  // One list per file, at the same index as in `files_`; `get` and `release_unused` rely on that
  // match.
  store.in_place_.resize(store.files_.size());
  return store;
}

// Files are searched in the order given to `open`, so a name present in two files resolves to the
// first.
const tensor::TensorView* WeightStore::find(std::string_view name, std::size_t* file) const {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (const auto* v = files_[i].find(name)) {
      if (file) *file = i;
      return v;
    }
  }
  return nullptr;
}

void WeightStore::release_unused() {
  for (std::size_t i = 0; i < files_.size(); ++i) files_[i].discard_except(std::move(in_place_[i]));
  in_place_.clear();
  released_ = true;
}

bool WeightStore::contains(std::string_view name) const { return find(name) != nullptr; }

const std::vector<std::size_t>* WeightStore::shape(std::string_view name) const {
  const auto* v = find(name);
  return v ? &v->shape : nullptr;
}

Result<Matrix> WeightStore::get(std::string_view name, std::span<const std::size_t> shape, tensor::DType dtype) {
  // Without this check a late request could return a pointer into memory already given back.
  if (released_) return fail("the weights were released after load; tensor " + std::string(name) + " is gone");
  std::size_t file = 0;
  const tensor::TensorView* v = find(name, &file);
  if (v == nullptr) return fail("missing tensor " + std::string(name) + " in the weights");
  // The number of dimensions counts too: a stored [1, 16] does not match a request for [16].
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
  // A 1-D tensor becomes a single row: shape [16] gives 1 × 16.
  m.rows = shape.size() == 2 ? shape[0] : 1;
  m.cols = shape.empty() ? 1 : shape.back();
  const std::size_t n = v->numel();
  // The right format alone is not enough, as reading floats through a misaligned pointer is
  // undefined; such a tensor is copied below.
  if (v->dtype == dtype && aligned(v->data.data(), tensor::dtype_size(dtype))) {
    m.data = v->data.data();  // used where it was read
    // Noting the span here is what keeps these bytes through `release_unused`.
    in_place_[file].push_back(v->data);
    return m;
  }
  if (dtype != tensor::DType::F32 && dtype != tensor::DType::BF16) return fail("weights are held as F32 or BF16 only");
  auto buf = tensor::HugeBuffer::allocate(n * tensor::dtype_size(dtype));
  if (!buf) return std::unexpected(std::move(buf.error()).context("cannot hold tensor " + std::string(name)));
  auto* out = reinterpret_cast<float*>(buf->data());
  if (dtype == tensor::DType::BF16 && v->dtype == tensor::DType::BF16) {
    std::memcpy(buf->data(), v->data.data(), n * 2);  // unaligned source
  } else if (dtype == tensor::DType::F32) {
    if (auto ok = tensor::to_f32(*v, std::span(out, n)); !ok) {
      return std::unexpected(std::move(ok.error()).context("cannot convert tensor " + std::string(name)));
    }
  } else {
    // Other float types reach BF16 through a temporary F32 copy of the whole tensor, so the peak
    // is four extra bytes per value until this returns.
    auto wide = tensor::to_f32(*v);
    if (!wide) return std::unexpected(std::move(wide.error()).context("cannot convert tensor " + std::string(name)));
    auto* narrow = reinterpret_cast<std::uint16_t*>(buf->data());
    for (std::size_t i = 0; i < n; ++i) narrow[i] = tensor::f32_to_bf16((*wide)[i]);
  }
  m.data = buf->data();  // the mapping stays put when the buffer moves
  owned_.push_back(std::move(*buf));
  return m;
}

Result<const float*> WeightStore::vector_f32(const std::string& name, std::size_t n) {
  auto r = get(name, std::array{n}, tensor::DType::F32);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->f32();
}

}  // namespace qx_slm::engines
