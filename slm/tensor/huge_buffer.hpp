#pragma once

// Anonymous memory for weights: 2 MB-aligned and asked for in 2 MB pages.
// In a virtual machine that shadows the guest's page tables, memory mapped
// in 4 KB pages (a file's mapping, or malloc's) reads erratically and often
// at a tenth of memory's speed; 2 MB pages do not. Where the kernel gives no
// large pages the memory still works, in small ones.

#include <cstddef>

#include "slm/core/error.hpp"

namespace qx_slm::tensor {

class HugeBuffer {
 public:
  static constexpr std::size_t kPage = std::size_t{2} << 20;

  HugeBuffer() = default;
  // `bytes` of zeroed memory; none for 0.
  static Result<HugeBuffer> allocate(std::size_t bytes);

  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  ~HugeBuffer();

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives the memory of [offset, offset + bytes) back to the system, in the
  // whole 2 MB pages it covers (the last page also when the range runs to
  // the end): they read as zeros after.
  void discard(std::size_t offset, std::size_t bytes);

 private:
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // size_ rounded up to whole 4 KB pages
};

}  // namespace qx_slm::tensor
