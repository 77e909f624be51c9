/*
 * Reads and writes safetensors files: an 8-byte little-endian header length, a JSON header, then
 * the raw tensor bytes. SafetensorsFile::open maps the file and read copies its data into memory,
 * but both check the length, then hand header and data range to index, which has
 * parse_safetensors_header validate them and build the views. Those views point into the mapping
 * or the buffer, so they must not outlive the SafetensorsFile that owns it. write_safetensors does
 * the reverse and checks its tensors against the same size rule before it creates the file.
 */
#include "slm/tensor/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qx_slm::tensor {

namespace {

Error header_error(const std::string& what) { return Error("invalid safetensors header: " + what); }

std::string errno_text(int err) { return std::strerror(err); }

// One tensor as the header spells it, before any check of its values. The optionals tell an absent
// member from an empty one: a shape of [] is valid and means a single element, while no shape is
// an error.
struct RawTensor {
  std::string name;
  std::optional<std::string> dtype;
  std::optional<std::vector<std::uint64_t>> shape;
  std::optional<std::vector<std::uint64_t>> offsets;
};

// Reads the header's one fixed shape straight from the parser's events, so
// a duplicate name, an unexpected member or nesting is refused at once and
// no generic document is ever built from untrusted input.
class HeaderSax {
 public:
  using json = nlohmann::json;

  // The first failure, empty as long as there is none.
  std::string error;
  std::vector<RawTensor> tensors;
  std::map<std::string, std::string> metadata;

  bool finished() const { return st_ == St::End; }

  // A null is accepted only as the value of __metadata__, where it counts as no metadata.
  bool null() {
    if (st_ == St::RootValue && pending_ == "__metadata__") {
      st_ = St::Root;
      return true;
    }
    return fail("unexpected null");
  }
  bool boolean(bool) { return fail("unexpected boolean"); }
  // Non-negative values take the unsigned path, so both parser events obey the same state check.
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<json::number_unsigned_t>(v));
    return fail("negative number in " + where());
  }
  // Numbers are legal only inside the two arrays. How many there are is checked after parsing, not
  // here.
  bool number_unsigned(json::number_unsigned_t v) {
    if (st_ == St::Shape) {
      tensors.back().shape->push_back(v);
      return true;
    }
    if (st_ == St::Offsets) {
      tensors.back().offsets->push_back(v);
      return true;
    }
    return fail("unexpected number in " + where());
  }
  // The parser also reports integers too large for 64 bits as floats, so an oversized dimension or
  // offset is refused here instead of being rounded.
  bool number_float(json::number_float_t, const std::string&) {
    return fail("unexpected fractional number in " + where());
  }
  // The dtype is stored as text and looked up only after parsing, when the error can name the
  // tensor.
  bool string(std::string& v) {
    if (st_ == St::FieldValue && field_ == "dtype") {
      tensors.back().dtype = v;
      st_ = St::Tensor;
      return true;
    }
    if (st_ == St::MetaValue) {
      metadata[pending_meta_] = v;
      st_ = St::Meta;
      return true;
    }
    return fail("unexpected string in " + where());
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  // An object may open in just two places: as the root, or as the value of a root key. Deeper
  // nesting finds no matching state and fails.
  bool start_object(std::size_t) {
    if (st_ == St::Start) {
      st_ = St::Root;
      return true;
    }
    if (st_ == St::RootValue) {
      if (pending_ == "__metadata__") {
        st_ = St::Meta;
      } else {
        tensors.push_back(RawTensor{pending_, {}, {}, {}});
        // The duplicate check for members is per tensor, so the names seen in the previous tensor
        // must go.
        fields_.clear();
        st_ = St::Tensor;
      }
      return true;
    }
    return fail("unexpected object in " + where());
  }
  // The state decides what a key means: a tensor name, a metadata key or a tensor member. The key
  // is kept until its value arrives, because only then is it known whether the value has the right
  // type.
  bool key(std::string& k) {
    if (st_ == St::Root) {
      // "__metadata__" goes through this set as well, so a second metadata object is refused like
      // a repeated tensor.
      if (!names_.insert(k).second) return fail("duplicate tensor name \"" + k + "\"");
      pending_ = k;
      st_ = St::RootValue;
      return true;
    }
    if (st_ == St::Meta) {
      if (metadata.count(k)) return fail("duplicate metadata key \"" + k + "\"");
      pending_meta_ = k;
      st_ = St::MetaValue;
      return true;
    }
    if (st_ == St::Tensor) {
      if (k != "dtype" && k != "shape" && k != "data_offsets") {
        return fail("unknown member \"" + k + "\" in tensor \"" + tensors.back().name + "\"");
      }
      if (!fields_.insert(k).second) {
        return fail("duplicate member \"" + k + "\" in tensor \"" + tensors.back().name + "\"");
      }
      field_ = k;
      st_ = St::FieldValue;
      return true;
    }
    return fail("unexpected key");
  }
  // Closing the root leads to End, the state finished() tests for; closing metadata or a tensor
  // returns to the root, ready for the next key.
  bool end_object() {
    switch (st_) {
      case St::Root: st_ = St::End; return true;
      case St::Meta:
      case St::Tensor: st_ = St::Root; return true;
      default: return fail("unexpected end of object");
    }
  }
  bool start_array(std::size_t) {
    if (st_ == St::FieldValue && field_ == "shape") {
      // Creating the vector here, not at the first number, is what makes an empty array count as
      // present.
      tensors.back().shape.emplace();
      st_ = St::Shape;
      return true;
    }
    if (st_ == St::FieldValue && field_ == "data_offsets") {
      tensors.back().offsets.emplace();
      st_ = St::Offsets;
      return true;
    }
    return fail("unexpected array in " + where());
  }
  bool end_array() {
    if (st_ == St::Shape || st_ == St::Offsets) {
      st_ = St::Tensor;
      return true;
    }
    return fail("unexpected end of array");
  }
  // Syntax errors found by the parser itself end up in the same error string as the refusals
  // above.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

 private:
  // For {"a": {"dtype": "F32"}} the states run Start, Root, RootValue, Tensor, FieldValue, Tensor,
  // Root, End. Each array adds a detour from FieldValue through Shape or Offsets back to Tensor.
  enum class St { Start, Root, RootValue, Meta, MetaValue, Tensor, FieldValue, Shape, Offsets, End };

  // Returning false makes the parser stop at this event, and the first message is the one kept.
  bool fail(std::string what) {
    if (error.empty()) error = std::move(what);
    return false;
  }
  std::string where() const {
    if (st_ == St::Start || st_ == St::Root || st_ == St::RootValue) return "the header";
    if (st_ == St::Meta || st_ == St::MetaValue) return "__metadata__";
    // Tensor, FieldValue, Shape and Offsets are entered only after start_object has pushed a
    // tensor, so back() has an element in those states.
    return "tensor \"" + tensors.back().name + "\"";
  }

  St st_ = St::Start;
  std::string pending_;
  std::string pending_meta_;
  std::string field_;
  // Every root key seen so far, for the whole header; fields_ below covers just the current
  // tensor.
  std::set<std::string> names_;
  std::set<std::string> fields_;
};

}  // namespace

// Uses only the address and size of data, never its bytes, so read() can call it before the data
// is loaded. The result is in data order, not header order, and metadata is written only on
// success.
Result<std::vector<NamedTensor>> parse_safetensors_header(std::string_view header_json,
                                                          std::span<const std::byte> data,
                                                          std::map<std::string, std::string>* metadata) {
  HeaderSax sax;
  bool ok = nlohmann::json::sax_parse(header_json.begin(), header_json.end(), &sax);
  if (!ok || !sax.error.empty()) return std::unexpected(header_error(sax.error.empty() ? "malformed JSON" : sax.error));
  if (!sax.finished()) return std::unexpected(header_error("not a JSON object"));

  // Sorting these small records leaves out untouched, so index still leads to the right name for
  // error messages.
  struct Placed {
    std::size_t begin, end, index;
  };
  std::vector<Placed> placed;
  std::vector<NamedTensor> out;
  out.reserve(sax.tensors.size());
  for (auto& raw : sax.tensors) {
    const std::string& name = raw.name;
    if (!raw.dtype) return std::unexpected(header_error(fmt::format("tensor \"{}\" has no dtype", name)));
    if (!raw.shape) return std::unexpected(header_error(fmt::format("tensor \"{}\" has no shape", name)));
    if (!raw.offsets) return std::unexpected(header_error(fmt::format("tensor \"{}\" has no data_offsets", name)));
    auto dtype = dtype_from_name(*raw.dtype);
    if (!dtype) {
      return std::unexpected(header_error(fmt::format("tensor \"{}\" has unsupported dtype \"{}\"", name, *raw.dtype)));
    }
    if (raw.offsets->size() != 2) {
      return std::unexpected(header_error(fmt::format("tensor \"{}\" needs exactly two data_offsets", name)));
    }
    std::uint64_t begin = (*raw.offsets)[0], end = (*raw.offsets)[1];
    // With begin <= end <= data.size() established, the subtractions below cannot wrap and subspan
    // stays in range. Equal offsets are allowed and describe an empty tensor.
    if (begin > end || end > data.size()) {
      return std::unexpected(header_error(
          fmt::format("tensor \"{}\" data_offsets [{}, {}] lie outside the {} data bytes", name, begin, end, data.size())));
    }
    std::vector<std::size_t> shape(raw.shape->begin(), raw.shape->end());
    // Limiting the element count to SIZE_MAX divided by the element size keeps the byte count in
    // the next check from wrapping. An F32 tensor of shape [2, 3] has 6 elements and must span
    // exactly 24 bytes.
    auto numel = checked_numel(shape, SIZE_MAX / dtype_size(*dtype));
    if (!numel) return std::unexpected(header_error(fmt::format("tensor \"{}\" shape overflows", name)));
    if (*numel * dtype_size(*dtype) != end - begin) {
      return std::unexpected(header_error(fmt::format("tensor \"{}\" holds {} bytes but its shape and dtype need {}",
                                                      name, end - begin, *numel * dtype_size(*dtype))));
    }
    placed.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(end), out.size()});
    out.push_back(NamedTensor{name, TensorView{*dtype, std::move(shape), data.subspan(begin, end - begin)}});
  }

  // The tensors must tile the data area exactly: no gaps, no overlaps.
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  // End of the area tiled so far. Ranges [0, 0), [0, 8) and [8, 12) move it to 0, 8 and 12. The
  // sort puts the shorter of two equal starts first; otherwise the empty tensor would follow [0,
  // 8) and look like an overlap.
  std::size_t at = 0;
  for (const auto& p : placed) {
    if (p.begin != at) {
      return std::unexpected(header_error(fmt::format("tensor \"{}\" starts at {} where {} was expected (gap or overlap)",
                                                      out[p.index].name, p.begin, at)));
    }
    at = p.end;
  }
  // Catches bytes after the last tensor, and a non-empty data area with no tensors at all.
  if (at != data.size()) {
    return std::unexpected(header_error(fmt::format("tensors cover {} of {} data bytes", at, data.size())));
  }

  std::vector<NamedTensor> ordered;
  ordered.reserve(out.size());
  for (const auto& p : placed) ordered.push_back(std::move(out[p.index]));
  if (metadata) *metadata = std::move(sax.metadata);
  return ordered;
}

namespace {

// An open descriptor of a regular file of at least 8 bytes, closed on scope exit.
struct OpenFile {
  int fd = -1;
  std::size_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills f step by step; if a later check fails, the caller's OpenFile still closes the descriptor.
Result<void> open_regular(const std::filesystem::path& path, OpenFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), errno_text(errno))));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(Error(fmt::format("stat {}: {}", path.string(), errno_text(errno))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(fmt::format("{} is not a regular file", path.string())));
  f.size = static_cast<std::size_t>(st.st_size);
  // This minimum is what lets header_length and its callers subtract 8 from the size without
  // wrapping.
  if (f.size < 8) {
    return std::unexpected(header_error(fmt::format("file is {} bytes, too short for a header length", f.size)));
  }
  return {};
}

// The header length from the file's first 8 bytes, checked against its size.
Result<std::size_t> header_length(const unsigned char* first8, std::size_t size) {
  std::uint64_t header_len = 0;
  // Takes the most significant byte first, from the end of the little-endian field: bytes 0x10,
  // 0x01 and six zeros give 0x0110, or 272. This works the same on any host byte order.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | first8[i];
  if (header_len == 0) return std::unexpected(header_error("header length is 0"));
  if (header_len > kMaxSafetensorsHeader) {
    return std::unexpected(header_error(fmt::format("header length {} exceeds the limit of {}", header_len, kMaxSafetensorsHeader)));
  }
  // Compares with size - 8 instead of adding 8 to a length that comes from the file.
  if (header_len > size - 8) {
    return std::unexpected(header_error(fmt::format("header length {} runs past the end of the {}-byte file", header_len, size)));
  }
  return static_cast<std::size_t>(header_len);
}

// Exactly `n` bytes at `offset`; a file that ends early is an error.
Result<void> pread_all(int fd, void* dst, std::size_t n, std::size_t offset, const std::filesystem::path& path) {
  auto* c = static_cast<char*>(dst);
  while (n > 0) {
    // A call may return fewer bytes than asked, so the loop advances by what arrived. Each request
    // is capped at 1 GiB.
    const ssize_t r = ::pread(fd, c, std::min<std::size_t>(n, 1u << 30), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(fmt::format("read {}: {}", path.string(), errno_text(errno))));
    }
    if (r == 0) return std::unexpected(Error(fmt::format("read {}: the file ended early", path.string())));
    c += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

Result<void> SafetensorsFile::index(std::string_view header, std::span<const std::byte> data) {
  auto tensors = parse_safetensors_header(header, data, &metadata_);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  tensors_ = std::move(*tensors);
  // Stores positions in tensors_, not pointers. The parser has already refused duplicate names, so
  // no entry is dropped here.
  for (std::size_t i = 0; i < tensors_.size(); ++i) index_.emplace(tensors_[i].name, i);
  return {};
}

// Tensor data is not read here; the system loads pages when a view is first touched. The
// descriptor closes on return, which does not end the mapping.
Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  OpenFile f;
  if (auto ok = open_regular(path, f); !ok) return std::unexpected(std::move(ok.error()));
  void* map = ::mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (map == MAP_FAILED) return std::unexpected(Error(fmt::format("mmap {}: {}", path.string(), errno_text(errno))));

  // The object takes over the mapping before any check of the content, so each early return below
  // unmaps it through the destructor.
  SafetensorsFile file;
  file.map_ = map;
  file.map_size_ = f.size;
  const auto* bytes = static_cast<const std::byte*>(map);
  auto header_len = header_length(reinterpret_cast<const unsigned char*>(bytes), f.size);
  if (!header_len) return std::unexpected(std::move(header_len.error()));
  std::string_view header(reinterpret_cast<const char*>(bytes + 8), *header_len);
  // For a header length of 120 in a file of 1152 bytes, the data starts at byte 128 and is 1024
  // bytes long.
  std::span<const std::byte> data(bytes + 8 + *header_len, f.size - 8 - *header_len);
  if (auto ok = file.index(header, data); !ok) return std::unexpected(std::move(ok.error()));
  return file;
}

// Loads the data into its own buffer instead of mapping the file. The length and the header are
// read first, then the data in pieces by several threads.
Result<SafetensorsFile> SafetensorsFile::read(const std::filesystem::path& path) {
  OpenFile f;
  if (auto ok = open_regular(path, f); !ok) return std::unexpected(std::move(ok.error()));
  unsigned char first8[8];
  if (auto ok = pread_all(f.fd, first8, 8, 0, path); !ok) return std::unexpected(std::move(ok.error()));
  auto header_len = header_length(first8, f.size);
  if (!header_len) return std::unexpected(std::move(header_len.error()));
  std::string header(*header_len, '\0');
  if (auto ok = pread_all(f.fd, header.data(), header.size(), 8, path); !ok) return std::unexpected(std::move(ok.error()));

  SafetensorsFile file;
  const std::size_t data_size = f.size - 8 - *header_len;
  auto memory = HugeBuffer::allocate(data_size);
  if (!memory) return std::unexpected(std::move(memory.error()).context("cannot hold " + path.string()));
  file.memory_ = std::move(*memory);
  // The header is checked before the data is read: a bad file fails without
  // reading gigabytes first.
  if (auto ok = file.index(header, std::span<const std::byte>(file.memory_.data(), data_size)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A few reads in flight at once: from a cold page cache one stream
  // reads at a quarter of the disk's speed (measured: 0.3-0.45 GB/s alone,
  // 0.8-1.2 GB/s with four).
  constexpr std::size_t kPiece = std::size_t{32} << 20;
  constexpr std::size_t kReaders = 4;
  // Rounded up: 70 MiB make three pieces of 32, 32 and 6 MiB. No data makes no pieces, and then
  // the readers return at once.
  const std::size_t pieces = (data_size + kPiece - 1) / kPiece;
  // Hands each piece to exactly one reader. Relaxed order is enough, since the counter guards no
  // other data and joining the threads makes their writes visible.
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<Error> failed;
  auto reader = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const std::size_t at = i * kPiece, n = std::min(kPiece, data_size - at);
      if (auto ok = pread_all(f.fd, file.memory_.data() + at, n, 8 + *header_len + at, path); !ok) {
        // Pushing the counter to the end stops the other readers once they finish the piece in
        // hand.
        next.store(pieces, std::memory_order_relaxed);
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::move(ok.error());
      }
    }
  };
  {
    // The scope matters: the jthreads join at its end, before failed is tested and before the
    // buffer they write is moved or freed.
    std::vector<std::jthread> helpers;
    // Starts at 1 because this thread reads too, so three pieces need only two helpers.
    for (std::size_t t = 1; t < std::min(kReaders, pieces); ++t) helpers.emplace_back(reader);
    reader();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return file;
}

// Taking the mapping out of other leaves it null there, so only one object unmaps it. The mapped
// address does not change, which keeps views into it valid after the move.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      memory_(std::move(other.memory_)),
      tensors_(std::move(other.tensors_)),
      index_(std::move(other.index_)),
      metadata_(std::move(other.metadata_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this != &other) {
    // Our own mapping must go before its pointer is overwritten. The self-assignment test above
    // keeps this from unmapping the memory about to be kept.
    unmap();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    memory_ = std::move(other.memory_);
    tensors_ = std::move(other.tensors_);
    index_ = std::move(other.index_);
    metadata_ = std::move(other.metadata_);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() { unmap(); }

// Resets the fields, so a second call does nothing.
void SafetensorsFile::unmap() {
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

// Applies only to files loaded with read(); after open() memory_ holds nothing and the call
// returns. Each kept span must lie inside memory_, because its offset is a pointer difference.
// tensors_ is left as it is, so find still returns views of discarded ranges.
void SafetensorsFile::discard_except(std::vector<std::span<const std::byte>> kept) {
  if (memory_.data() == nullptr) return;
  std::sort(kept.begin(), kept.end(), [](auto a, auto b) { return a.data() < b.data(); });
  std::size_t from = 0;  // offset of the first byte not known to be kept
  for (auto k : kept) {
    const auto at = static_cast<std::size_t>(k.data() - memory_.data());
    if (at > from) memory_.discard(from, at - from);
    // The maximum handles spans that overlap or nest. With 100 bytes and kept ranges [10, 40) and
    // [15, 20), from stays at 40 after the second, so only [0, 10) and [40, 100) are discarded.
    from = std::max(from, at + k.size());
  }
  if (from < memory_.size()) memory_.discard(from, memory_.size() - from);
}

// Returns null for an unknown name. The pointer leads into tensors_ and is valid no longer than
// that vector's elements.
const TensorView* SafetensorsFile::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second].view;
}

namespace {

Result<void> write_all(int fd, const void* p, std::size_t n, const std::filesystem::path& path) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // May write less than asked, so the loop continues from the first unwritten byte.
    ssize_t w = ::write(fd, c, std::min<std::size_t>(n, 1u << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(fmt::format("write {}: {}", path.string(), errno_text(errno))));
    }
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// Names, sizes and header text are all settled before the file is opened, so rejected input does
// not truncate an existing file.
Result<void> write_safetensors(const std::filesystem::path& path, std::span<const NamedTensor> tensors,
                               const std::map<std::string, std::string>& metadata) {
  std::vector<std::size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), 0);
  // Larger elements go first so that each tensor starts at a multiple of its element size. Three
  // BF16 values placed first would put a following F32 tensor at offset 6; in this order the F32
  // data comes first. Ties keep the caller's order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return dtype_size(tensors[a].view.dtype) > dtype_size(tensors[b].view.dtype);
  });

  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (std::size_t i : order) {
    const auto& t = tensors[i];
    if (t.name == "__metadata__") return std::unexpected(Error("tensor name \"__metadata__\" is reserved"));
    if (header.contains(t.name)) return std::unexpected(Error(fmt::format("duplicate tensor name \"{}\"", t.name)));
    // The same overflow limit and size match that the parser demands, so a mismatch fails here and
    // not at the next load.
    auto numel = checked_numel(t.view.shape, SIZE_MAX / dtype_size(t.view.dtype));
    if (!numel || *numel * dtype_size(t.view.dtype) != t.view.data.size()) {
      return std::unexpected(Error(fmt::format("tensor \"{}\" has {} bytes, which does not match its shape and dtype",
                                               t.name, t.view.data.size())));
    }
    // The JSON object sorts its keys by name, so header order can differ from data order; the
    // offsets, which count from the start of the data area, tie the two together.
    header[t.name] = {{"dtype", dtype_name(t.view.dtype)},
                      {"shape", t.view.shape},
                      {"data_offsets", {offset, offset + t.view.data.size()}}};
    offset += t.view.data.size();
  }
  if (!metadata.empty()) header["__metadata__"] = metadata;

  std::string text;
  try {
    // Throws when a name or a metadata string is not valid UTF-8.
    text = header.dump();
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(Error(fmt::format("encode safetensors header: {}", ex.what())));
  }
  // Pad with spaces so the data area, and with it every view, is 8-aligned.
  text.append((8 - (8 + text.size()) % 8) % 8, ' ');

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error(fmt::format("create {}: {}", path.string(), errno_text(errno))));
  // Kept in a lambda so that every early return still passes through the close below.
  auto finish = [&]() -> Result<void> {
    unsigned char len[8];
    std::uint64_t n = text.size();
    // Least significant byte first, the inverse of the loop in header_length: 272 becomes 0x10,
    // 0x01 and six zeros.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    if (auto r = write_all(fd, len, 8, path); !r) return r;
    if (auto r = write_all(fd, text.data(), text.size(), path); !r) return r;
    // Must follow the same order in which the offsets were assigned, or the header would point at
    // the wrong bytes.
    for (std::size_t i : order) {
      const auto& d = tensors[i].view.data;
      if (auto r = write_all(fd, d.data(), d.size(), path); !r) return r;
    }
    // Success is reported only after the system has been asked to push the data to storage.
    if (::fsync(fd) != 0) return std::unexpected(Error(fmt::format("fsync {}: {}", path.string(), errno_text(errno))));
    return {};
  };
  auto r = finish();
  // A close error counts only if everything before it succeeded; otherwise the earlier error is
  // returned, as it is closer to the cause.
  if (::close(fd) != 0 && r) {
    return std::unexpected(Error(fmt::format("close {}: {}", path.string(), errno_text(errno))));
  }
  return r;
}

}  // namespace qx_slm::tensor
