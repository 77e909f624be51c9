/*
 * Tests the safetensors reader and writer and the conversions between f32 and the other float
 * types. Files come from the writer under test, from hand-built headers and from a numpy script,
 * and most file tests run the same checks through both ways of loading. Malformed input must come
 * back as an error holding an expected fragment of text, never as a partly usable file. Tensor
 * contents are compared as bytes, since arbitrary patterns include NaNs, which do not equal
 * themselves. The last test also asks the kernel which pages are resident, to see that memory is
 * given back.
 */
#include "slm/tensor/safetensors.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dadid_testing/temp_dir.hpp"
#include "slm/tensor/convert.hpp"
#include "slm/tensor/tests/python.hpp"

using namespace qx_slm::tensor;
using dadid::testing::TempDir;
using qx_slm::testing::run_python;

namespace {

// One generator draw per byte, keeping its low eight bits. The same seed repeats the same bytes,
// and n of 0 gives an empty buffer.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xff);
  return out;
}

// Opening truncates, so a path can be reused from case to case. The stream closes on return, which
// flushes the bytes before the caller loads the file.
void write_raw(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a file image: eight bytes of header length, the JSON, then data_bytes bytes of 1.
// UINT64_MAX as declared_len means the true length, so a test that wants a wrong length near the
// top has to use UINT64_MAX - 1.
std::string with_header(const std::string& json, std::size_t data_bytes, std::uint64_t declared_len = UINT64_MAX) {
  std::uint64_t n = declared_len == UINT64_MAX ? json.size() : declared_len;
  std::string out(8, '\0');
  // The length is little-endian whatever the host's byte order: 258 is stored as 02 01 followed by
  // six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + json + std::string(data_bytes, '\x01');
}

std::vector<std::byte> read_bytes_of(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Both ways of opening a file: mapped, and read whole into memory.
using Loader = qx_slm::Result<SafetensorsFile> (*)(const std::filesystem::path&);
// The two functions share a signature, so a test can loop over them, and the name goes into the
// failure trace. An entry added here is run by every test that loops over this table.
const std::pair<const char*, Loader> kLoaders[] = {{"mapped", &SafetensorsFile::open},
                                                   {"read", &SafetensorsFile::read}};

}  // namespace

// Writes one file with four shapes for each dtype and expects every name, shape, byte and metadata
// entry back from both loaders.
TEST(SafetensorsTest, EveryDtypeRoundTripsWithShapesAndMetadata) {
  TempDir dir;
  std::vector<std::vector<std::byte>> buffers;
  std::vector<NamedTensor> tensors;
  unsigned seed = 1;
  for (DType t : kAllDTypes) {
    // Covers an ordinary matrix, a scalar with no dimensions, an empty tensor and a vector. The
    // product over no dimensions is 1, so the scalar still has one element, while {0, 4} has no
    // bytes at all.
    for (const std::vector<std::size_t>& shape :
         {std::vector<std::size_t>{3, 5}, std::vector<std::size_t>{}, std::vector<std::size_t>{0, 4},
          std::vector<std::size_t>{7}}) {
      std::size_t n = 1;
      for (auto d : shape) n *= d;
      // When the outer vector grows, its inner vectors are moved and keep their heap blocks, so
      // pointers taken into earlier buffers stay valid.
      buffers.push_back(pattern(n * dtype_size(t), seed++));
      // The element count keeps names unique: the shapes {3, 5} and {0, 4} share a dtype and a
      // rank but end in 15 and 0.
      std::string name = std::string(dtype_name(t)) + "/rank" + std::to_string(shape.size()) + "/" +
                         std::to_string(n);
      tensors.push_back({name, TensorView{t, shape, buffers.back()}});
    }
  }
  // The note holds non-ASCII text, so UTF-8 has to survive both the JSON writer and the parser.
  std::map<std::string, std::string> meta = {{"format", "pt"}, {"note", "ünïcode"}};
  ASSERT_TRUE(write_safetensors(dir / "all.safetensors", tensors, meta));

  for (const auto& [how, load] : kLoaders) {
    SCOPED_TRACE(how);
    auto file = load(dir / "all.safetensors");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->metadata(), meta);
    // Equal counts, together with finding every name below, rule out extra tensors. The lookup
    // goes by name, so the order in the file does not matter.
    ASSERT_EQ(file->tensors().size(), tensors.size());
    for (const auto& want : tensors) {
      const TensorView* got = file->find(want.name);
      ASSERT_NE(got, nullptr) << want.name;
      EXPECT_EQ(got->dtype, want.view.dtype) << want.name;
      EXPECT_EQ(got->shape, want.view.shape) << want.name;
      ASSERT_EQ(got->data.size(), want.view.data.size()) << want.name;
      // An empty tensor may have a null data pointer, which memcmp does not permit even for a
      // length of zero.
      if (!got->data.empty()) {
        EXPECT_EQ(std::memcmp(got->data.data(), want.view.data.data(), got->data.size()), 0) << want.name;
      }
      // Files written here keep every view aligned for its element type.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got->data.data()) % dtype_size(got->dtype), 0u) << want.name;
    }
    EXPECT_EQ(file->find("missing"), nullptr);
  }
}

TEST(SafetensorsTest, WriterRefusesInconsistentInput) {
  TempDir dir;
  std::vector<std::byte> four(4), eight(8);
  // Here error is a fragment the message must contain, not the whole text, so wording around it
  // can change without breaking the test.
  struct Case {
    const char* what;
    std::vector<NamedTensor> tensors;
    const char* error;
  };
  // F32 with shape {3} needs 12 bytes but gets 4. In the overflow case (2^63 - 1) * 4 elements do
  // not fit in 64 bits, and the writer must report that as a length mismatch instead of using a
  // wrapped product.
  std::vector<Case> cases = {
      {"length mismatch", {{"a", TensorView{DType::F32, {3}, four}}}, "does not match"},
      {"duplicate", {{"a", TensorView{DType::F32, {1}, four}}, {"a", TensorView{DType::F32, {1}, four}}}, "duplicate"},
      {"reserved", {{"__metadata__", TensorView{DType::F32, {1}, four}}}, "reserved"},
      {"overflow", {{"a", TensorView{DType::F64, {SIZE_MAX / 2, 4}, eight}}}, "does not match"},
  };
  for (const auto& c : cases) {
    auto r = write_safetensors(dir / "x.safetensors", c.tensors);
    ASSERT_FALSE(r) << c.what;
    // Checking the text as well as the failure makes sure the input was refused for the intended
    // reason and not by an earlier check.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
  }
}

TEST(SafetensorsTest, CorruptHeadersAreErrors) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // A single valid member without outer braces, so it can be pasted twice to form the duplicate.
  // Two F32 values account for the 8 data bytes.
  const std::string ok_tensor = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // The nesting has to be refused at its first bracket with the same error as a plain array root,
  // so the depth must not cost stack space.
  std::string deep(100000, '[');
  // Several numbers are chosen to wrap in 64-bit arithmetic. The shape 2^32 x 2^32 x 2 has an
  // element count that wraps to 0, and 2^61 F64 elements take 2^64 bytes, which also wraps to 0. A
  // header length of 2^64 - 2 plus the 8 length bytes would wrap to 6. The limit is tested one
  // byte above 100 MiB. The offset cases require tensors to cover the data area exactly: no gap,
  // no overlap and no bytes left at the end.
  std::vector<Case> cases = {
      {"empty file", "", "too short"},
      {"short file", std::string(7, '\0'), "too short"},
      {"zero header length", with_header("", 0), "header length is 0"},
      {"huge header length", with_header("{}", 0, (100ull << 20) + 1), "exceeds the limit"},
      {"header past the end", with_header("{}", 0, 3), "past the end"},
      {"header length near 2^64", with_header("{}", 0, UINT64_MAX - 1), "exceeds the limit"},
      {"not JSON", with_header("{\"a\":", 0), "invalid safetensors header"},
      {"trailing garbage", with_header("{}x", 0), "invalid safetensors header"},
      {"array root", with_header("[]", 0), "unexpected array"},
      {"deep nesting", with_header(deep, 0), "unexpected array"},
      {"invalid UTF-8", with_header("{\"\xff\":1}", 0), "invalid safetensors header"},
      {"duplicate name", with_header("{" + ok_tensor + "," + ok_tensor + "}", 8), "duplicate tensor name"},
      {"unknown dtype", with_header(R"({"a":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", 2),
       "unsupported dtype"},
      {"missing dtype", with_header(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8), "no dtype"},
      {"missing shape", with_header(R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", 8), "no shape"},
      {"missing offsets", with_header(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "no data_offsets"},
      {"unknown member", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8],"x":1}})", 8),
       "unknown member"},
      {"duplicate member", with_header(R"({"a":{"dtype":"F32","dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8),
       "duplicate member"},
      {"negative dim", with_header(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "negative"},
      {"fractional dim", with_header(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", 8),
       "fractional"},
      {"three offsets", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,8]}})", 8),
       "exactly two"},
      {"begin after end", with_header(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "outside"},
      {"end past data", with_header(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8), "outside"},
      {"huge end", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,18446744073709551615]}})", 8),
       "outside"},
      {"length not shape", with_header(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "need 12"},
      {"shape overflow",
       with_header(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,2],"data_offsets":[0,8]}})", 8),
       "overflows"},
      {"shape overflow by dtype",
       with_header(R"({"a":{"dtype":"F64","shape":[2305843009213693952],"data_offsets":[0,8]}})", 8), "overflows"},
      {"gap", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8), "gap or overlap"},
      {"overlap",
       with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                   8),
       "gap or overlap"},
      {"uncovered tail", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 8), "cover 4 of 8"},
      {"metadata not strings", with_header(R"({"__metadata__":{"k":1}})", 0), "unexpected number"},
      {"metadata not object", with_header(R"({"__metadata__":"x"})", 0), "unexpected string"},
      {"tensor not object", with_header(R"({"a":[1]})", 0), "unexpected array"},
  };
  for (const auto& [how, load] : kLoaders) {
    SCOPED_TRACE(how);
    for (const auto& c : cases) {
      auto path = dir / "bad.safetensors";
      // Each case overwrites the same file. The previous result is local to its iteration, so it
      // is gone before the write.
      write_raw(path, c.bytes);
      auto r = load(path);
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
    }
    // Not a file at all.
    auto r = load(dir / "absent.safetensors");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("open "), std::string::npos);
    // On Linux a directory can be opened read-only, so opening alone does not reject it and a
    // separate check of the file type has to.
    r = load(dir.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos);
  }
}

// The two smallest acceptable files: null metadata counts as none, and a file without tensors
// loads as an empty list and not as an error.
TEST(SafetensorsTest, MetadataNullAndEmptyFileAreAccepted) {
  TempDir dir;
  write_raw(dir / "a.safetensors", with_header(R"({"__metadata__":null})", 0));
  ASSERT_TRUE(write_safetensors(dir / "b.safetensors", {}));
  for (const auto& [how, load] : kLoaders) {
    SCOPED_TRACE(how);
    auto r = load(dir / "a.safetensors");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->tensors().empty());
    r = load(dir / "b.safetensors");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->tensors().empty());
  }
}

// An independent writer: numpy arrays laid out by hand after an unpadded
// header (so the data area is deliberately misaligned), with a manifest of
// the values each tensor must read back as.
TEST(SafetensorsTest, FilesFromAnIndependentNumpyWriterReadBackExactly) {
  TempDir dir;
  // The script appends a space when 8 plus the header length is a multiple of 4, so the data area
  // never starts on a 4-byte boundary: a 600-byte header would become 601, putting the data at
  // offset 609. JSON allows the trailing space. The manifest holds each tensor's bytes as hex
  // plus, for float types, its values as float32.
  const char* script = R"PY(
import json, struct, sys
import numpy as np
out, manifest = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)
def bf16_bits(a):
    b = a.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7fff + ((b >> 16) & 1)) >> 16).astype(np.uint16)
f32 = rng.standard_normal((3, 5)).astype(np.float32)
bf = bf16_bits(rng.standard_normal((4, 3)).astype(np.float32))
tensors = [
  ("w.f32", "F32", f32),
  ("w.f16", "F16", (rng.standard_normal(7) * 100).astype(np.float16)),
  ("w.f64", "F64", rng.standard_normal((2, 2))),
  ("w.bf16", "BF16", bf),
  ("i.i64", "I64", np.array([-3, 0, 2**40], dtype=np.int64)),
  ("i.u8", "U8", np.arange(5, dtype=np.uint8)),
  ("i.bool", "BOOL", np.array([True, False, True])),
  ("scalar", "F32", np.array(1.5, dtype=np.float32)),
]
header, blobs, off, man = {}, [], 0, {}
for name, dt, a in tensors:
    raw = a.tobytes()
    header[name] = {"dtype": dt, "shape": list(a.shape), "data_offsets": [off, off + len(raw)]}
    off += len(raw); blobs.append(raw)
    if dt == "BF16":
        vals = (a.astype(np.uint32) << 16).view(np.float32)
    elif dt in ("F32", "F16", "F64"):
        vals = a.astype(np.float32)
    else:
        vals = None
    man[name] = {"shape": list(a.shape), "bytes": raw.hex(),
                 "f32": None if vals is None else [float(v) for v in np.ravel(vals)]}
header["__metadata__"] = {"source": "numpy"}
h = json.dumps(header).encode()
if (8 + len(h)) % 4 == 0: h += b" "
with open(out, "wb") as f:
    f.write(struct.pack("<Q", len(h))); f.write(h)
    for b in blobs: f.write(b)
json.dump(man, open(manifest, "w"))
)PY";
  run_python(script, {(dir / "np.safetensors").string(), (dir / "manifest.json").string()});
  for (const auto& [how, load] : kLoaders) {
    SCOPED_TRACE(how);
    auto file = load(dir / "np.safetensors");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->metadata().at("source"), "numpy");
    auto manifest = nlohmann::json::parse(dadid::testing::read_file(dir / "manifest.json"));
    // The script adds the metadata entry to the header but not to the manifest, so both sides
    // count tensors only.
    ASSERT_EQ(file->tensors().size(), manifest.size());
    for (const auto& [name, want] : manifest.items()) {
      const TensorView* v = file->find(name);
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(v->shape, want["shape"].get<std::vector<std::size_t>>()) << name;
      std::string hex;
      // Two lower-case digits per byte match the output of Python's bytes.hex(), so 10 becomes 0a.
      for (std::byte b : v->data) hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
      EXPECT_EQ(hex, want["bytes"].get<std::string>()) << name;
      // The manifest has null here for the integer and bool tensors, which have no float values to
      // compare.
      if (!want["f32"].is_null()) {
        auto vals = to_f32(*v);
        ASSERT_TRUE(vals) << name;
        auto expect = want["f32"].get<std::vector<float>>();
        ASSERT_EQ(vals->size(), expect.size()) << name;
        // Exact equality is right: a float32 survives the trip through a JSON double unchanged.
        // For the F64 tensor this also requires to_f32 to round to float as numpy does.
        for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ((*vals)[i], expect[i]) << name << "[" << i << "]";
      }
    }
    // The header left the mapped data area misaligned: typed views refuse,
    // copies work. Read into memory, the data area starts on a 2 MB boundary.
    const TensorView* w = file->find("w.f32");
    ASSERT_NE(w, nullptr);
    // w.f32 comes first in the data area, so its address shows the alignment of the whole area. A
    // mapping begins on a page boundary, so the odd file offset carries over to the address.
    if (std::string_view(how) == "mapped") {
      EXPECT_NE(reinterpret_cast<std::uintptr_t>(w->data.data()) % 4, 0u);
      EXPECT_FALSE(w->f32());
    } else {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w->data.data()) % HugeBuffer::kPage, 0u);
      EXPECT_TRUE(w->f32());
    }
    // Refused because of the type, whichever loader was used and however the bytes are aligned.
    EXPECT_FALSE(file->find("i.u8")->f32());
  }
}

// Checks all 65536 half patterns when widening, and 462160 floats when narrowing: random bits, 16
// chosen edges, and every half value with offsets of 0, 0x1000, 0x0fff and 0x1001. Narrowing to
// half drops 13 mantissa bits, so for normal halves 0x1000 is exactly a tie and its neighbours
// fall on either side.
TEST(SafetensorsTest, HalfAndBfloatConversionsMatchNumpy) {
  TempDir dir;
  // numpy's own float16 casts in both directions: every half bit pattern,
  // and f32 values chosen to hit ties, subnormals, overflow and rounding.
  const char* script = R"PY(
import sys
import numpy as np
d = sys.argv[1]
halves = np.arange(65536, dtype=np.uint32).astype(np.uint16)
halves.view(np.float16).astype(np.float32).tofile(d + "/h2f.bin")
rng = np.random.default_rng(3)
bits = rng.integers(0, 2**32, size=200000, dtype=np.uint64).astype(np.uint32)
edges = np.array([65504, 65519.99, 65520, 65536, 1e-8, 2**-24, 2**-25, 2**-25 * 1.0000001, 3 * 2**-25,
                  2**-14, 2**-14 * (1 - 2**-11), 1 + 2**-11, 1 + 3 * 2**-11, -0.0, np.inf, -np.inf],
                 dtype=np.float32).view(np.uint32)
near = (halves.view(np.float16).astype(np.float32).view(np.uint32)[:, None] + np.array([0, 0x1000, 0x0fff, 0x1001], dtype=np.uint32)).ravel()
f = np.concatenate([bits, edges, near]).view(np.float32)
f.tofile(d + "/f.bin")
with np.errstate(all="ignore"):
    f.astype(np.float16).view(np.uint16).tofile(d + "/f2h.bin")
b = f.view(np.uint32).astype(np.uint64)
bf = ((b + 0x7fff + ((b >> 16) & 1)) >> 16).astype(np.uint16)
bf.tofile(d + "/f2bf.bin")
)PY";
  run_python(script, {dir.path().string()});
  auto load = [&](const char* name, std::size_t elem) {
    auto bytes = read_bytes_of(dir / name);
    // A size that is not a whole number of elements would mean a cut-off file or a wrong element
    // type.
    EXPECT_EQ(bytes.size() % elem, 0u);
    return bytes;
  };
  auto h2f = load("h2f.bin", 4);
  ASSERT_EQ(h2f.size(), 65536u * 4);
  // The counter is wider than the 16-bit value it stands for; a uint16_t would wrap to 0 before
  // reaching 65536 and the loop would never end.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    float want;
    std::memcpy(&want, h2f.data() + h * 4, 4);
    float got = f16_to_f32(static_cast<std::uint16_t>(h));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << h;
    } else {
      // Compares bits, so the sign of zero counts too.
      ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << "half " << h;
    }
  }
  auto f = load("f.bin", 4), f2h = load("f2h.bin", 2), f2bf = load("f2bf.bin", 2);
  std::size_t n = f.size() / 4;
  ASSERT_EQ(f2h.size(), n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    std::uint16_t want_h, want_bf;
    std::memcpy(&v, f.data() + i * 4, 4);
    std::memcpy(&want_h, f2h.data() + i * 2, 2);
    std::memcpy(&want_bf, f2bf.data() + i * 2, 2);
    // NaNs only have to stay NaN. The script's rounding formula cannot serve as their reference:
    // 0x7FFFFFFF carries into the sign bit and becomes 0x8000, which is negative zero.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(v))));
      EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(v))));
      continue;
    }
    // Overflow has to round to infinity. The tie at 65520 becomes a half infinity, and the largest
    // float, 0x7F7FFFFF, carries up to the bf16 infinity 0x7F80.
    ASSERT_EQ(f32_to_f16(v), want_h) << "f32 " << v << " at " << i;
    ASSERT_EQ(f32_to_bf16(v), want_bf) << "f32 " << v << " at " << i;
  }
}

TEST(SafetensorsTest, ConversionToAndFromF32CoversFloatTypesOnly) {
  // Each value fits every listed type without rounding, so the round trip can demand equality.
  // 3.140625 is 201/64 and needs eight significant bits, exactly what bf16 has.
  std::vector<float> vals = {0.0f, -1.5f, 3.140625f, 256.0f};
  for (DType t : {DType::F16, DType::BF16, DType::F32, DType::F64}) {
    auto bytes = from_f32(vals, t);
    ASSERT_TRUE(bytes) << dtype_name(t);
    // The view refers to the bytes held by the result above, which has to outlive the conversion.
    auto back = to_f32(TensorView{t, {vals.size()}, *bytes});
    ASSERT_TRUE(back) << dtype_name(t);
    EXPECT_EQ(*back, vals) << dtype_name(t);
  }
  std::vector<std::byte> raw(4);
  // Integer types are refused in both directions and not converted by value, so callers have to
  // check the result.
  EXPECT_FALSE(to_f32(TensorView{DType::I32, {1}, raw}));
  EXPECT_FALSE(from_f32(vals, DType::U8));
  EXPECT_FALSE(to_f32(TensorView{DType::F32, {2}, raw}));  // bytes short of the shape
}

namespace {

// Resident 4 KB pages of [p, p + bytes), p page-aligned.
std::size_t resident_pages(const std::byte* p, std::size_t bytes) {
  // Rounds up so that a partial last page has an entry: 4096 bytes need one, 4097 need two.
  std::vector<unsigned char> vec((bytes + 4095) / 4096);
  // mincore needs a page-aligned start. On failure SIZE_MAX is returned, which matches neither
  // count the test expects, so the error cannot pass for a valid answer.
  if (::mincore(const_cast<std::byte*>(p), bytes, vec.data()) != 0) return SIZE_MAX;
  // Only the lowest bit of each entry says whether the page is resident; the other bits are
  // reserved.
  return static_cast<std::size_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char c) { return c & 1; }));
}

}  // namespace

// A file larger than the pieces it is read in (several at once), with an
// odd length; then all but one tensor given back.
TEST(SafetensorsTest, ReadHoldsEveryByteAndGivesBackTheUnkeptPages) {
  TempDir dir;
  // The big tensor is 70 MiB plus 123 bytes, so its end falls on no page boundary and the last
  // read is a short one.
  std::vector<std::byte> big((70u << 20) + 123), small(3u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>((i * 2654435761u) >> 13);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::byte>(i * 7 + 1);
  const std::vector<NamedTensor> tensors = {{"big", TensorView{DType::U8, {big.size()}, big}},
                                            {"small", TensorView{DType::F32, {small.size() / 4}, small}}};
  ASSERT_TRUE(write_safetensors(dir / "m.safetensors", tensors));
  auto file = SafetensorsFile::read(dir / "m.safetensors");
  ASSERT_TRUE(file) << file.error().message();
  const TensorView* b = file->find("big");
  const TensorView* s = file->find("small");
  // Both lookups have to succeed before the pointers are used below.
  ASSERT_TRUE(b && s);
  ASSERT_EQ(b->data.size(), big.size());
  EXPECT_EQ(std::memcmp(b->data.data(), big.data(), big.size()), 0);
  EXPECT_EQ(std::memcmp(s->data.data(), small.data(), small.size()), 0);

  // The whole 2 MB pages inside the big tensor.
  const auto lo = (reinterpret_cast<std::uintptr_t>(b->data.data()) + HugeBuffer::kPage - 1) & ~(HugeBuffer::kPage - 1);
  // The start is rounded up and the end down, leaving out edge pages that may also hold bytes of
  // something else. A 70 MiB tensor contains at least 34 whole 2 MB pages wherever it starts.
  const auto hi = (reinterpret_cast<std::uintptr_t>(b->data.data()) + b->data.size()) & ~(HugeBuffer::kPage - 1);
  ASSERT_LT(lo, hi);
  const auto* inner = reinterpret_cast<const std::byte*>(lo);
  // Shows that the pages are resident beforehand; without this, a count of zero after the discard
  // would prove nothing.
  EXPECT_EQ(resident_pages(inner, hi - lo), (hi - lo) / 4096);
  // Keeps only the small tensor. The view of the big one still exists, but its contents must not
  // be relied on from here on, so only its address range is used.
  file->discard_except({s->data});
  EXPECT_EQ(resident_pages(inner, hi - lo), 0u);
  // The kept tensor is compared again, since a discard that rounded its range outwards would have
  // damaged its first or last bytes.
  EXPECT_EQ(std::memcmp(s->data.data(), small.data(), small.size()), 0);
}
