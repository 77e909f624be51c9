/*
 * Merges a LoRA adapter into base weights and returns the path of the merged file, doing the work
 * once per distinct input. ensure_merged_weights checks the adapter, hashes the input files into a
 * key and looks in the directory of that name. On a miss it adds each scaled B·A product to its
 * target tensor in memory, then writes the whole table while holding a file lock. The weights get
 * their final name only by a rename after writing has succeeded, and later calls rely on that when
 * they find the file.
 */
#include "slm/engines/lora.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "slm/tensor/convert.hpp"
#include "slm/tensor/kernels.hpp"
#include "slm/tensor/safetensors.hpp"

namespace qx_slm::engines {

namespace fs = std::filesystem;
using tensor::DType;
using tensor::NamedTensor;
using tensor::SafetensorsFile;
using tensor::TensorView;

namespace {

// The target keeps the name it was first logged under: log filters name it.
constexpr const char* kLogTarget = "qx_slm_core::lora";
constexpr const char* kConfigFile = "adapter_config.json";
constexpr const char* kModelFile = "adapter_model.safetensors";

// The module's events go to standard error under their own target, at the
// process-wide level.
std::shared_ptr<spdlog::logger> log() {
  // Looked up first because creating a logger under a registered name throws.
  if (auto l = spdlog::get(kLogTarget)) return l;
  try {
    return spdlog::stderr_color_mt(kLogTarget);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(kLogTarget);  // registered by a racing thread
  }
}

// Puts a new message on top of an existing error while leaving that error intact. Its message
// comes before its own causes, so the chain still reads outermost first.
Error over(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.caused_by(cause.message());
  for (const auto& c : cause.causes()) e.caused_by(c);
  return e;
}

// Takes the error number as an argument because callers often have to close a descriptor first,
// and close may overwrite errno.
Error over_errno(std::string message, int err) { return Error(std::move(message)).caused_by(std::strerror(err)); }

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart to replace with one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // The second byte has tighter bounds after some lead bytes: e0 and f0 exclude overlong forms, ed
  // excludes surrogates, and f4 excludes values above U+10FFFF. Later bytes use the full 80..bf
  // range.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  // Stops at the first byte that does not fit and reports the bytes before it as bad. For e2 82 41
  // the third byte fails, so bad is 2: one replacement covers e2 82, and 41 is then read as "A".
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xbf;
    if (b(i + k) < lo_k || b(i + k) > hi_k) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Every pass moves forward, because a failed sequence reports at least one bad byte.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0, n = utf8_seq(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += bad;
    }
  }
  return out;
}

// Stops at the first invalid sequence; empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0, n = utf8_seq(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

using Digest = std::array<unsigned char, 32>;

// A running SHA-256. The context is created by the member initialiser, before the constructor body
// starts the digest. The object owns the context through a plain pointer, so it must not be
// copied: both copies would free it. Nothing may be added after final.
struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
  EvpCtx() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  Digest final() {
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &len);
    return d;
  }
};

// Reads a whole file into memory. The error holds only the system's reason; the caller adds which
// file it was.
Result<std::string> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(Error(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Hashes in pieces of 65536 bytes, so a large weight file is never held in memory as a whole.
Result<Digest> file_digest(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(over_errno(fmt::format("open {}", path.string()), errno));
  EvpCtx sha;
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("read {}: {}", path.string(), std::strerror(err))));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.final();
}

// The key covers the contents of both adapter files, then the path and contents of each base file
// in the given order. Reordering or moving base files gives a new key, while an adapter copied to
// another directory keeps its key. All these files are read in full on each call, even when the
// merge is already cached.
Result<std::string> cache_key(const fs::path& adapter_dir, const std::vector<fs::path>& base_files) {
  EvpCtx sha;
  for (const char* name : {kConfigFile, kModelFile}) {
    auto d = file_digest(adapter_dir / name);
    if (!d) return std::unexpected(std::move(d.error()));
    sha.update(d->data(), d->size());
  }
  for (const auto& p : base_files) {
    // A path may hold bytes that are not UTF-8. They are replaced for hashing, so such a path
    // still gets a key.
    std::string text = utf8_lossy(p.native());
    sha.update(text.data(), text.size());
    auto d = file_digest(p);
    if (!d) return std::unexpected(std::move(d.error()));
    sha.update(d->data(), d->size());
  }
  Digest key = sha.final();
  std::string hex;
  // Two digits per byte make a 64-character directory name.
  for (unsigned char c : key) hex += fmt::format("{:02x}", c);
  return hex;
}

// The error_code form makes a missing or unreachable path answer false where the other overload
// would throw.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// JSON text in the form of the merge record: floats are the shortest text
// that reads back to the same value, integral values keep ".0", and the
// exponent form is used only outside 1e-5..1e16.
std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value. The
  // steps below take that text apart into digits and exponent: 1.5 arrives as "1.5e+00" and
  // becomes digits "15" with exponent 0.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // value = 0.digits × 10^kk
  int k = kk - length;  // value = digits × 10^k
  std::string out;
  // The position of the decimal point kk picks the form. 32 has digits "32", kk 2 and k 0, giving
  // "32.0"; 1.5 has kk 1 and k -1, giving "1.5"; 0.00001 has kk -4, giving four zeros after the
  // point. 1e16 has kk 17 and falls through to "1e16".
  if (0 <= k && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return (neg ? "-" : "") + out;
}

// Quotes text for the merge record. Invalid UTF-8 is an error here, not replaced as in the cache
// key, so a recorded path is always the real one.
Result<std::string> json_string(std::string_view s) {
  if (!valid_utf8(s)) return std::unexpected(Error("path contains invalid UTF-8 characters"));
  std::string out = "\"";
  // The unsigned type matters: as signed characters, the bytes of multi-byte sequences could be
  // negative and be taken for control characters below. They are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes the JSON by hand to keep the number format of json_float and a fixed layout, with the
// keys in alphabetical order. An absent base model name is written as null.
Result<std::string> merge_record(const MergeRequest& req, const AdapterConfig& cfg, std::size_t merged,
                                 double scale) {
  auto adapter = json_string(req.adapter_dir.native());
  if (!adapter) return std::unexpected(adapter.error());
  std::string base_model = "null";
  if (cfg.base_model_name_or_path) {
    auto s = json_string(*cfg.base_model_name_or_path);
    if (!s) return std::unexpected(s.error());
    base_model = *s;
  }
  std::string files = "[";
  for (std::size_t i = 0; i < req.base_weight_files.size(); ++i) {
    auto s = json_string(req.base_weight_files[i].native());
    if (!s) return std::unexpected(s.error());
    files += (i ? ",\n    " : "\n    ") + *s;
  }
  files += req.base_weight_files.empty() ? "]" : "\n  ]";
  return fmt::format(
      "{{\n  \"adapter_dir\": {},\n  \"base_model_name_or_path\": {},\n  \"base_weight_files\": {},\n"
      "  \"lora_alpha\": {},\n  \"merged_modules\": {},\n  \"r\": {},\n  \"scale\": {}\n}}",
      *adapter, base_model, files, json_float(cfg.lora_alpha), merged, cfg.r, json_float(scale));
}

// A rename changes the directory and not the file, so the directory itself must be synced for the
// new name to survive a crash.
Result<void> fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(over_errno(fmt::format("open {}", dir.string()), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(over_errno(fmt::format("fsync {}", dir.string()), err));
  return {};
}

Result<void> write_file_synced(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(over_errno(fmt::format("create {}", path.string()), errno));
  std::size_t at = 0;
  // write may take fewer bytes than offered, so the loop goes on from where the last call stopped.
  while (at < text.size()) {
    ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(over_errno(fmt::format("write {}", path.string()), err));
    }
    at += static_cast<std::size_t>(w);
  }
  // The data is forced to disk before the caller renames the file, so that the final name does not
  // come to stand for unwritten content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(over_errno(fmt::format("write {}", path.string()), errno));
  }
  return {};
}

// An exclusive lock on a file in the key directory, so that two processes
// merging the same key do not delete each other's partial file or both
// rename into place. The file is removed on release; a holder that finds
// its file replaced (unlinked by the previous holder) locks again.
class KeyLock {
 public:
  // Blocks until the lock is held. The file is created if needed, so the directory must already
  // exist.
  static Result<KeyLock> acquire(const fs::path& path) {
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(over_errno(fmt::format("open {}", path.string()), errno));
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          int err = errno;
          ::close(fd);
          return std::unexpected(over_errno(fmt::format("lock {}", path.string()), err));
        }
      }
      // The path must still name the file that was locked. If a waiter gets the lock on a file the
      // previous holder has just unlinked, a third process can create and lock a new file at the
      // same path, and both would believe they hold the key. Comparing inode and device detects
      // this, and the loop opens the path again.
      struct stat held {}, now {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev) {
        return KeyLock(path, fd);
      }
      ::close(fd);
    }
  }
  // The source is left with -1, so its destructor neither removes the lock file nor releases the
  // lock now held by the new object.
  KeyLock(KeyLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  KeyLock& operator=(KeyLock&&) = delete;
  ~KeyLock() {
    // The file is unlinked while the lock is still held. Closing first would let a waiter acquire
    // it and then lose its own lock file to this unlink.
    if (fd_ >= 0) {
      ::unlink(path_.c_str());
      ::close(fd_);
    }
  }

 private:
  KeyLock(fs::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

// A tensor of the merged table: a view into a mapped base file, or the
// bytes of a merged value that the table owns.
struct Slot {
  TensorView view;
  // Null while the view still points into a base file. Once set, the view points into this buffer;
  // sharing it keeps the address the same when the slot is copied.
  std::shared_ptr<std::vector<std::byte>> owned;
};

std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Computes W + scale · (B · A) for one tensor and points the slot at the result. On failure the
// slot is unchanged.
Result<void> merge_pair(const std::string& key, Slot& w_slot, const TensorView& a, const TensorView& b, double scale) {
  const TensorView& w = w_slot.view;
  // W is out × in, A is rank × in and B is out × rank. With a 4 × 3 weight and rank 2, A must be 2
  // × 3 and B 4 × 2.
  if (w.shape.size() != 2 || a.shape.size() != 2 || b.shape.size() != 2 || b.shape[1] != a.shape[0] ||
      w.shape[0] != b.shape[0] || w.shape[1] != a.shape[1]) {
    return std::unexpected(Error(fmt::format("shape mismatch for LoRA target {}: weight {}, A {}, B {}", key,
                                             shape_text(w.shape), shape_text(a.shape), shape_text(b.shape))));
  }
  // The sum is done in float whatever the stored formats are, and converted back to the weight's
  // own format afterwards, so the merged tensor keeps its type and shape.
  auto wf = tensor::to_f32(w);
  if (!wf) return std::unexpected(wf.error());
  auto af = tensor::to_f32(a);
  if (!af) return std::unexpected(af.error());
  auto bf = tensor::to_f32(b);
  if (!bf) return std::unexpected(bf.error());
  std::size_t out = w.shape[0], in = w.shape[1], rank = a.shape[0];
  std::vector<float> delta(out * in, 0.0f);
  // A pair of rank 0 has nothing to multiply; delta stays zero.
  if (rank > 0) {
    auto r = tensor::sgemm(false, false, out, in, rank, 1.0f, bf->data(), rank, af->data(), in, 0.0f, delta.data(), in);
    if (!r) return std::unexpected(r.error());
  }
  auto s = static_cast<float>(scale);
  for (std::size_t i = 0; i < delta.size(); ++i) (*wf)[i] += delta[i] * s;
  auto bytes = tensor::from_f32(*wf, w.dtype);
  if (!bytes) return std::unexpected(bytes.error());
  w_slot.owned = std::make_shared<std::vector<std::byte>>(std::move(*bytes));
  // Set only after the bytes have reached their final buffer, since the view does not own them.
  w_slot.view.data = *w_slot.owned;
  return {};
}

}  // namespace

Result<fs::path> resolve_adapter_dir(const fs::path& path) {
  if (regular_file_at(path / kConfigFile) && regular_file_at(path / kModelFile)) return path;
  return std::unexpected(
      Error(fmt::format("adapter path {} missing adapter_config.json and/or adapter_model.safetensors", path.string())));
}

// Reads the fields the merge needs and ignores others. JSON and field problems are reported under
// "parse adapter_config.json"; an adapter of another kind or a zero r has a message of its own.
Result<AdapterConfig> load_adapter_config(const fs::path& adapter_dir) {
  auto text = read_text(adapter_dir / kConfigFile);
  if (!text) {
    return std::unexpected(over(fmt::format("read adapter_config.json in {}", adapter_dir.string()), text.error()));
  }
  auto parse_failure = [](std::string cause) {
    return std::unexpected(Error("parse adapter_config.json").caused_by(std::move(cause)));
  };
  static const std::set<std::string> kKnown = {"r", "lora_alpha", "use_rslora", "peft_type", "base_model_name_or_path"};
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  nlohmann::json doc;
  try {
    // The parser would quietly keep one value of a repeated key, so the callback notes repeats of
    // the known fields. Depth 1 limits this to keys of the outermost object; repeats in nested
    // objects or of unknown keys are ignored. Returning true keeps every value in the document.
    doc = nlohmann::json::parse(*text, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
      if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
        auto k = v.get<std::string>();
        if (kKnown.count(k) && !seen.insert(k).second && !duplicate) duplicate = k;
      }
      return true;
    });
  } catch (const nlohmann::json::exception& ex) {
    return parse_failure(ex.what());
  }
  if (!doc.is_object()) return parse_failure("expected a JSON object");
  if (duplicate) return parse_failure(fmt::format("duplicate field `{}`", *duplicate));

  AdapterConfig cfg;
  for (const char* required : {"r", "lora_alpha", "peft_type"}) {
    if (!doc.contains(required)) return parse_failure(fmt::format("missing field `{}`", required));
  }
  const auto& r = doc["r"];
  // Refuses -1 and also 8.0, which the JSON library stores as a floating-point number.
  if (!r.is_number_unsigned()) return parse_failure("invalid type for field `r`: expected a non-negative integer");
  cfg.r = r.get<std::uint64_t>();
  const auto& alpha = doc["lora_alpha"];
  if (!alpha.is_number()) return parse_failure("invalid type for field `lora_alpha`: expected a number");
  cfg.lora_alpha = alpha.get<double>();
  if (doc.contains("use_rslora")) {
    if (!doc["use_rslora"].is_boolean()) return parse_failure("invalid type for field `use_rslora`: expected a boolean");
    cfg.use_rslora = doc["use_rslora"].get<bool>();
  }
  if (!doc["peft_type"].is_string()) return parse_failure("invalid type for field `peft_type`: expected a string");
  cfg.peft_type = doc["peft_type"].get<std::string>();
  // An explicit null counts the same as a missing field.
  if (doc.contains("base_model_name_or_path") && !doc["base_model_name_or_path"].is_null()) {
    if (!doc["base_model_name_or_path"].is_string()) {
      return parse_failure("invalid type for field `base_model_name_or_path`: expected a string or null");
    }
    cfg.base_model_name_or_path = doc["base_model_name_or_path"].get<std::string>();
  }

  if (cfg.peft_type != "LORA") {
    return std::unexpected(Error(fmt::format("unsupported peft_type {}; only LORA is supported", cfg.peft_type)));
  }
  // lora_scale divides by r or by its square root, so zero must not get past this point.
  if (cfg.r == 0) return std::unexpected(Error("adapter r must be > 0"));
  return cfg;
}

// Translates an adapter tensor name into the name of its base weight and the side it belongs to.
// "base_model.model.model.layers.0.mlp.up_proj.lora_A.weight" becomes
// "model.layers.0.mlp.up_proj.weight" with 'A'. Names of any other form give nothing.
std::optional<std::pair<std::string, char>> peft_lora_to_base_key(std::string_view key) {
  constexpr std::string_view kPrefix = "base_model.model.";
  constexpr std::string_view kA = ".lora_A.weight", kB = ".lora_B.weight";
  // The length check keeps prefix and suffix from sharing a dot. "base_model.model.lora_A.weight"
  // has 30 characters but 17 + 14 are needed; without the check the length of the middle part
  // would wrap below zero.
  if (key.size() < kPrefix.size() + kA.size() || !key.starts_with(kPrefix)) return std::nullopt;
  char side;
  if (key.ends_with(kA)) {
    side = 'A';
  } else if (key.ends_with(kB)) {
    side = 'B';
  } else {
    return std::nullopt;
  }
  // Both suffixes have the same length, so the size of kA serves for B too.
  std::string_view middle = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kA.size());
  return std::pair<std::string, char>{std::string(middle) + ".weight", side};
}

// With r 16 and alpha 32 the plain scale is 32 / 16 = 2, and the use_rslora form gives 32 / 4 = 8.
// r must not be zero.
double lora_scale(const AdapterConfig& config) {
  auto r = static_cast<double>(config.r);
  return config.use_rslora ? config.lora_alpha / std::sqrt(r) : config.lora_alpha / r;
}

// The first source that applies wins: the given directory, used as it is, then QX_SLM_CACHE, then
// HOME, then the current directory. A QX_SLM_CACHE that is not valid UTF-8 is passed over as if
// unset.
fs::path merged_cache_root(const std::optional<fs::path>& cache_dir) {
  if (cache_dir) return *cache_dir;
  if (const char* v = std::getenv("QX_SLM_CACHE"); v && valid_utf8(v)) return fs::path(v) / "merged";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cache" / "qx-slm" / "merged";
  return fs::path(".") / ".cache" / "qx-slm" / "merged";
}

Result<fs::path> ensure_merged_weights(const MergeRequest& req) {
  auto adapter_dir = resolve_adapter_dir(req.adapter_dir);
  if (!adapter_dir) return std::unexpected(adapter_dir.error());
  auto cfg = load_adapter_config(*adapter_dir);
  if (!cfg) return std::unexpected(cfg.error());
  double scale = lora_scale(*cfg);
  if (req.base_weight_files.empty()) return std::unexpected(Error("base_weight_files must not be empty"));

  fs::path root = merged_cache_root(req.cache_dir);
  auto key = cache_key(*adapter_dir, req.base_weight_files);
  if (!key) return std::unexpected(key.error());
  fs::path key_dir = root / *key;
  fs::path merged_path = key_dir / "model.safetensors";
  // This look needs no lock, because the name appears only through the rename below.
  if (regular_file_at(merged_path)) {
    log()->info("using cached merged LoRA weights path={}", merged_path.string());
    return merged_path;
  }

  log()->info("merging LoRA adapter into base weights adapter={} scale={} r={} alpha={}", adapter_dir->string(), scale,
              cfg->r, cfg->lora_alpha);

  // Untouched tensors stay views into the mapped base files, so they are
  // written back byte for byte.
  std::vector<SafetensorsFile> base_files;
  // The map sorts by name; this list remembers the order of the base files so that the merged file
  // is written in it.
  std::vector<std::string> order;
  std::map<std::string, Slot> base;
  for (const auto& p : req.base_weight_files) {
    auto file = SafetensorsFile::open(p);
    if (!file) return std::unexpected(over(fmt::format("load base weights {}", p.string()), file.error()));
    for (const auto& t : file->tensors()) {
      // A name may occur only once across all base files, since the merged output is a single
      // table.
      if (!base.emplace(t.name, Slot{t.view, nullptr}).second) {
        return std::unexpected(Error(fmt::format("duplicate base tensor key {}", t.name)));
      }
      order.push_back(t.name);
    }
    // Kept until the function ends: the slots only view the tensors in these files, and the write
    // below still reads them.
    base_files.push_back(std::move(*file));
  }

  auto adapter = SafetensorsFile::open(*adapter_dir / kModelFile);
  if (!adapter) return std::unexpected(over("load adapter_model.safetensors", adapter.error()));

  struct Pair {
    std::optional<TensorView> a, b;
  };
  std::map<std::string, Pair> pairs;
  for (const auto& t : adapter->tensors()) {
    auto mapped = peft_lora_to_base_key(t.name);
    if (!mapped) {
      log()->warn("skipping non-LoRA adapter tensor key={}", t.name);
      continue;
    }
    // The A and B halves may come in any order; the first one seen creates the entry.
    auto& pair = pairs[mapped->first];
    (mapped->second == 'A' ? pair.a : pair.b) = t.view;
  }

  std::size_t merged = 0;
  for (const auto& [base_key, pair] : pairs) {
    // Half a pair, or a target missing from the base, stops the whole merge: a partly applied
    // adapter is never written.
    if (!pair.a || !pair.b) return std::unexpected(Error(fmt::format("incomplete LoRA pair for {}", base_key)));
    auto it = base.find(base_key);
    if (it == base.end()) return std::unexpected(Error(fmt::format("base weight missing for LoRA target {}", base_key)));
    // All merging happens in memory before the lock is taken, so the lock is held only for
    // writing. Two processes may both do this work, but only one result is kept.
    if (auto r = merge_pair(base_key, it->second, *pair.a, *pair.b, scale); !r) return std::unexpected(r.error());
    ++merged;
  }
  if (merged == 0) return std::unexpected(Error("adapter contained no LoRA A/B pairs"));

  std::error_code ec;
  // Must come before the lock, whose file lives in this directory. An existing directory is no
  // error.
  fs::create_directories(key_dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("mkdir {}", key_dir.string())).caused_by(ec.message()));

  auto lock = KeyLock::acquire(key_dir / "model.safetensors.lock");
  if (!lock) return std::unexpected(lock.error());
  // Another process may have finished this key while we merged.
  if (regular_file_at(merged_path)) {
    log()->info("using cached merged LoRA weights path={}", merged_path.string());
    return merged_path;
  }

  fs::path partial = key_dir / "model.safetensors.partial";
  // Clears what an interrupted run may have left. The fixed name is usable because only the lock
  // holder touches it.
  fs::remove(partial, ec);
  if (ec) return std::unexpected(Error(fmt::format("remove {}", partial.string())).caused_by(ec.message()));
  std::vector<NamedTensor> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(NamedTensor{name, base.at(name).view});
  if (auto w = tensor::write_safetensors(partial, out); !w) {
    return std::unexpected(over(fmt::format("write merged weights {}", partial.string()), w.error()));
  }
  // Within one directory the rename replaces the name in a single step, so a reader sees either no
  // file or the full one.
  if (::rename(partial.c_str(), merged_path.c_str()) != 0) {
    return std::unexpected(over_errno(fmt::format("rename {}", merged_path.string()), errno));
  }
  if (auto s = fsync_dir(key_dir); !s) return std::unexpected(s.error());

  // The record describes the merge and is written last, still under the lock. Cache lookups test
  // only for the weights file and do not read it.
  auto record = merge_record(req, *cfg, merged, scale);
  if (!record) return std::unexpected(record.error());
  fs::path record_tmp = key_dir / "merge.json.partial";
  if (auto w = write_file_synced(record_tmp, *record); !w) return std::unexpected(w.error());
  if (::rename(record_tmp.c_str(), (key_dir / "merge.json").c_str()) != 0) {
    return std::unexpected(over_errno(fmt::format("rename {}", (key_dir / "merge.json").string()), errno));
  }

  log()->info("LoRA merge complete path={} merged_modules={}", merged_path.string(), merged);
  return merged_path;
}

}  // namespace qx_slm::engines
