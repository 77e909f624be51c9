/*
 * Maps anonymous memory that starts on a kPage boundary, hands whole large pages back on request
 * and unmaps the rest on destruction. size_ is what the caller asked for, while mapped_ is the
 * length munmap needs. Moves carry both along with the pointer and empty the source, so a mapping
 * has one owner.
 */
#include "slm/tensor/huge_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qx_slm::tensor {

Result<HugeBuffer> HugeBuffer::allocate(std::size_t bytes) {
  HugeBuffer b;
  if (bytes == 0) return b;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - 2 * kPage) return std::unexpected(Error("cannot allocate " + std::to_string(bytes) + " bytes"));
  const std::size_t mapped = (bytes + page - 1) / page * page;
  // Over-allocate by one large page and trim both ends to align the start.
  const std::size_t span = mapped + kPage;
  void* map = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    return std::unexpected(Error("cannot allocate " + std::to_string(bytes) + " bytes: " + std::strerror(errno)));
  }
  const auto base = reinterpret_cast<std::uintptr_t>(map);
  // Rounds up to a multiple of kPage. A base at 3 MB starts at 4 MB, and the spare 2 MB goes back
  // as 1 MB before and 1 MB after.
  const std::uintptr_t start = (base + kPage - 1) & ~(std::uintptr_t{kPage} - 1);
  if (start > base) ::munmap(map, start - base);
  if (const std::uintptr_t end = start + mapped, limit = base + span; limit > end) {
    ::munmap(reinterpret_cast<void*>(end), limit - end);
  }
  b.data_ = reinterpret_cast<std::byte*>(start);
  b.size_ = bytes;
  b.mapped_ = mapped;
  // A hint: refused (no large pages in this kernel), the memory is small-paged.
  (void)::madvise(b.data_, mapped, MADV_HUGEPAGE);
  return b;
}

void HugeBuffer::discard(std::size_t offset, std::size_t bytes) {
  if (offset >= size_ || bytes == 0) return;
  // The end rounds down and the start up, so pages shared with neighbouring data survive: 4 MB
  // from offset 1 MB drops only 2 MB to 4 MB. Comparing with size_ - offset keeps a huge `bytes`
  // from overflowing the sum.
  const std::size_t end = bytes >= size_ - offset ? mapped_ : (offset + bytes) / kPage * kPage;
  const std::size_t start = (offset + kPage - 1) / kPage * kPage;
  if (start < end) (void)::madvise(data_ + start, end - start, MADV_DONTNEED);
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

HugeBuffer::~HugeBuffer() { release(); }

void HugeBuffer::release() {
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace qx_slm::tensor
