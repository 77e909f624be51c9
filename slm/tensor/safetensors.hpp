#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tensor/huge_buffer.hpp"
#include "slm/tensor/view.hpp"

namespace qx_slm::tensor {

// Largest header a file may declare; real headers are a few hundred KiB.
inline constexpr std::size_t kMaxSafetensorsHeader = 100u << 20;

struct NamedTensor {
  std::string name;
  TensorView view;
};

// A safetensors file mapped read-only. The header is checked completely
// before any tensor is handed out: known element types, byte lengths that
// equal the shape's product times the element size, and offsets that cover
// the data area exactly, without gaps or overlaps. Views point into the
// mapping (or the memory read into) and stay valid for the life of this
// object (moves keep them).
class SafetensorsFile {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);
  // The same checks, with the tensors read whole into anonymous memory in
  // 2 MB pages (HugeBuffer), the data area starting on a 2 MB boundary: how
  // the file reads then does not depend on how the page cache holds it.
  static Result<SafetensorsFile> read(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&& other) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  // In the order of their data offsets.
  const std::vector<NamedTensor>& tensors() const { return tensors_; }
  const TensorView* find(std::string_view name) const;
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // For a file read into memory: gives back the memory that holds none of
  // the bytes in `kept` (ranges inside this file's tensors), in whole 2 MB
  // pages. The other tensors' views must not be read after. A mapped file
  // is left as it is.
  void discard_except(std::vector<std::span<const std::byte>> kept);

 private:
  SafetensorsFile() = default;
  Result<void> index(std::string_view header, std::span<const std::byte> data);
  void unmap();

  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  HugeBuffer memory_;
  std::vector<NamedTensor> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::map<std::string, std::string> metadata_;
};

// Checks a header's JSON text against a data area of `data_size` bytes and
// returns the tensors with their views relative to `data`. Exposed for the
// file reader and for tests of the header rules.
Result<std::vector<NamedTensor>> parse_safetensors_header(std::string_view header_json,
                                                          std::span<const std::byte> data,
                                                          std::map<std::string, std::string>* metadata);

// Writes tensors as a safetensors file at `path` (replacing it) and fsyncs
// it before returning. Names must be unique and not "__metadata__"; each
// view's byte length must match its shape. Tensors are laid out by falling
// element size so every view of a file written here is aligned.
Result<void> write_safetensors(const std::filesystem::path& path, std::span<const NamedTensor> tensors,
                               const std::map<std::string, std::string>& metadata = {});

}  // namespace qx_slm::tensor
