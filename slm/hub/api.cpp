/*
 * Fetches files of a model repository over HTTP into a local cache in which content is stored
 * under its content tag. A HEAD request first yields the commit, tag, size and download URL; a GET
 * then streams the body through a sink into a part file beside the final blob. The part is hashed
 * as it grows and survives a broken transfer, so a later call can resume it. Only after size and
 * digest match is it renamed to the blob, and then linked into the snapshot and recorded under the
 * revision. A lock file covers the work on the part.
 */
#include "slm/hub/api.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dadid_net/http_client.hpp"
#include "slm/hub/errno_text.hpp"
#include "slm/hub/names.hpp"

namespace qx_slm::hub {

namespace fs = std::filesystem;
namespace net = dadid::net;

namespace {

// Five redirects are followed, so one call to `send` makes at most six requests.
constexpr int kMaxRedirects = 5;
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kStallTimeout = std::chrono::seconds(60);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};

// Host names ignore case, so the host is lowered to let origins be compared with plain equality.
std::optional<Origin> origin_of(std::string_view url) {
  auto parts = net::parse_url(url);
  if (!parts) return std::nullopt;
  return Origin{parts->scheme, lower(parts->host), parts->port};
}

// The hub's resolve URL, each name percent-encoded segment by segment.
std::string resolve_url(std::string_view endpoint, const ModelRef& model, std::string_view file) {
  auto encode_path = [](std::string_view path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      // With no further slash, `find` gives npos and `min` turns it into the end of the path,
      // which marks the last segment.
      const std::size_t end = std::min(path.find('/', start), path.size());
      out += net::encode_path_segment(path.substr(start, end - start));
      if (end == path.size()) return out;
      out += '/';
      start = end + 1;
    }
  };
  // The revision is encoded as one segment, not split at its slashes as the model id and the file
  // name are.
  return std::string(endpoint) + "/" + encode_path(model.model_id) + "/resolve/" +
         net::encode_path_segment(model.revision) + "/" + encode_path(file);
}

// Turns W/"abc" and "abc" in quotes into the bare abc; a tag with only one quote is left as it is.
std::string strip_etag(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::optional<std::uint64_t> parse_size(std::string_view v) {
  // Any 19-digit number fits in 64 bits, so the length limit rules out overflow in `strtoull`.
  // Signs and spaces, which `strtoull` would accept, are refused.
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::strtoull(std::string(v).c_str(), nullptr, 10);
}

// "bytes <start>-<end>/<total>" → start.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_size(v.substr(0, dash));
}

Error hub_status_error(const net::Response& r, std::string_view what) {
  Error e("hub answered " + net::status_text(r.status) + " for " + std::string(what));
  std::string cause(r.header("X-Error-Message").value_or(""));
  // The body is the fallback when the hub sends no message header, and is cut so that an error
  // text stays bounded.
  if (cause.empty()) cause = r.body.substr(0, kErrorBodyCap);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  if (!cause.empty()) e.caused_by(cause);
  return e;
}

// An open file descriptor, closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The lock file that keeps two processes from fetching the same blob. It is
// removed when its holder is done, whatever the outcome, so a lock taken on a
// file that is no longer at its path (another holder removed it while this
// one waited) is taken again on the current one.
class BlobLock {
 public:
  static Result<BlobLock> acquire(const fs::path& path) {
    for (;;) {
      // A flock belongs to the open file, so a child process that inherited the descriptor would
      // keep the lock alive; O_CLOEXEC prevents that across exec.
      BlobLock lock(path, ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (lock.fd_ < 0) return fail(errno_text("open", path));
      // The call blocks while another holder has the lock; a signal may interrupt the wait, which
      // is no failure.
      while (::flock(lock.fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(errno_text("lock", path));
      }
      struct stat held {}, named {};
      if (::fstat(lock.fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        return lock;
      }
    }
  }
  // The source is left with -1, so its destructor neither unlinks nor closes what the new object
  // now holds.
  BlobLock(BlobLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  BlobLock& operator=(BlobLock&&) = delete;
  ~BlobLock() {
    if (fd_ < 0) return;
    // Removed while still held, so nobody locks a file on its way out.
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  BlobLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

// SHA-256 of the content, or the Git blob SHA-1 ("blob <size>\0" + content),
// per the length of the content tag.
class Digest {
 public:
  // A tag of 40 characters selects SHA-1, any other length SHA-256. `size` must be the size of the
  // whole file, even when only a part is present, because Git hashes it ahead of the content.
  Digest(std::string_view etag, std::uint64_t size) : ctx_(EVP_MD_CTX_new()), sha1_(etag.size() == 40), size_(size) {
    reset();
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void reset() {
    EVP_DigestInit_ex(ctx_, sha1_ ? EVP_sha1() : EVP_sha256(), nullptr);
    if (sha1_) {
      const std::string prefix = "blob " + std::to_string(size_);
      // For a size of 12 the prefix is "blob 12", seven characters, and eight bytes are hashed;
      // `data()` is guaranteed to end in a NUL.
      EVP_DigestUpdate(ctx_, prefix.data(), prefix.size() + 1);  // with its NUL
    }
  }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finishes the digest, so `reset` has to come before any further `update`.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool sha1_;
  std::uint64_t size_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only some of the bytes, which the loop handles. Zero counts as failure, as
    // retrying it could spin forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Feeds the first `length` bytes of the file to the digest.
bool hash_prefix(int fd, std::uint64_t length, Digest& digest) {
  std::string buf(kWritePiece, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    // `pread` leaves the file offset alone, so a caller that goes on to write has to seek to its
    // position itself.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before `length` bytes is a failure too: the digest would otherwise cover less
    // than the caller believes.
    if (n <= 0) return false;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A failed `fstat` counts as an empty file, which makes a download start from the first byte.
std::uint64_t file_size(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

struct HubApi::Sent {
  net::Response response;
  std::string url;  // the URL that gave this answer
};

// Trailing slashes are dropped because `resolve_url` adds its own after the endpoint.
HubApi::HubApi(HubCache cache, std::string endpoint, std::optional<std::string> token)
    : cache_(std::move(cache)),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      http_(std::make_unique<net::HttpClient>()) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

// Defined here, where `HttpClient` is a complete type, as deleting it through its unique_ptr
// requires.
HubApi::~HubApi() = default;

Result<std::unique_ptr<HubApi>> HubApi::from_env() {
  auto root = cache_root_from_env();
  if (!root) return fail("cannot find the hub cache: neither HF_HOME nor HOME is set");
  std::string endpoint(kDefaultEndpoint);
  // A variable that is set but empty counts as unset and leaves the default endpoint.
  if (const char* e = std::getenv("HF_ENDPOINT"); e != nullptr && *e != '\0') endpoint = e;
  const auto parts = net::parse_url(endpoint);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return fail("HF_ENDPOINT is not an http(s) URL: " + endpoint);
  }
  return std::make_unique<HubApi>(HubCache(*root), std::move(endpoint), hub_token_from_env());
}

// The token goes only to the endpoint's own scheme, host and port, and over plain http only when
// the URL is loopback. A file store on another host is thus asked without it.
bool token_allowed(std::string_view endpoint, std::string_view url) {
  const auto here = origin_of(url);
  const auto home = origin_of(endpoint);
  if (!here || !home || !(*here == *home)) return false;
  return here->scheme == "https" || (here->scheme == "http" && net::is_loopback_url(url));
}

std::expected<void, std::string> check_redirect(std::string_view from, std::string_view to) {
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  if (!b || (b->scheme != "http" && b->scheme != "https")) {
    return std::unexpected(std::string("refused a redirect to a URL that is not http(s)"));
  }
  // Going from https to http would drop encryption, so it is allowed only towards a loopback
  // address. A chain that started on http may stay on http.
  if (a && a->scheme == "https" && b->scheme == "http" && !net::is_loopback_url(to)) {
    return std::unexpected("refused a redirect from https to plain http: " + std::string(to));
  }
  return {};
}

namespace {
std::atomic<bool> g_cancel_transfers{false};
}  // namespace

// Each request gets the address of this flag, so one call reaches the transfers of all `HubApi`
// objects. Nothing sets it back to false, so requests started later see it raised as well.
void cancel_all_transfers() { g_cancel_transfers.store(true); }
bool transfers_cancelled() { return g_cancel_transfers.load(); }

// Sends one request and follows redirects itself, instead of leaving them to the client, so that
// each new URL passes `check_redirect` and the token is decided anew for each hop. A status of 400
// or more is returned as an answer, not as an error; callers must check it.
Result<HubApi::Sent> HubApi::send(std::string method, std::string url, bool stop_at_metadata,
                                  std::optional<std::uint64_t> range, const net::BodySink* sink) const {
  for (int hop = 0;; ++hop) {
    net::Request req;
    req.method = method;
    req.url = url;
    req.connect_timeout = kConnectTimeout;
    if (method == "HEAD") {
      req.timeout = kHeadTimeout;
    } else {
      // A model file takes as long as it takes; a stalled one fails.
      req.timeout = std::chrono::milliseconds(0);
      // With no overall limit, this is what ends a transfer that no longer moves.
      req.stall_timeout = kStallTimeout;
    }
    req.max_response_bytes = kErrorBodyCap;
    req.range_from = range;
    req.sink = sink;
    req.cancel = &g_cancel_transfers;
    if (token_ && token_allowed(endpoint_, url)) req.headers.push_back({"Authorization", "Bearer " + *token_, true});
    auto r = http_->send(req);
    if (!r) {
      // The hub's error body is cut at the cap: its head still says what happened.
      if (r.error().kind == net::NetError::Kind::kBodyTooLarge && r.error().status >= 400) {
        // Only the status is carried over, so the caller reports what the hub answered instead of
        // a failed transfer.
        net::Response cut;
        cut.status = r.error().status;
        return Sent{std::move(cut), url};
      }
      Error e("request to " + url + " failed");
      e.caused_by(r.error().message);
      return std::unexpected(std::move(e));
    }
    const bool redirect = r->status >= 300 && r->status < 400;
    if (!redirect) return Sent{std::move(*r), url};
    // A redirect from the hub may already carry the commit and the file's tag and size. Following
    // it would lose those headers, since the next host need not send them.
    if (stop_at_metadata && r->header("X-Repo-Commit")) return Sent{std::move(*r), url};
    if (r->redirect_url.empty()) return fail("hub answered " + net::status_text(r->status) + " without a Location");
    if (hop + 1 > kMaxRedirects) return fail("too many redirects (more than 5) from " + url);
    if (auto ok = check_redirect(url, r->redirect_url); !ok) return fail(ok.error());
    url = r->redirect_url;
  }
}

Result<FileMetadata> HubApi::metadata(const ModelRef& model, std::string_view file) const {
  const std::string url = resolve_url(endpoint_, model, file);
  // The HEAD stops at the first answer that names the commit, which may itself be a redirect; that
  // is why a 3xx status counts as success below.
  auto sent = send("HEAD", url, true, std::nullopt, nullptr);
  if (!sent) return std::unexpected(std::move(sent.error()));
  const net::Response& r = sent->response;
  const bool redirect = r.status >= 300 && r.status < 400;
  if (!redirect && (r.status < 200 || r.status >= 300)) return std::unexpected(hub_status_error(r, url));
  FileMetadata meta;
  meta.commit = std::string(r.header("X-Repo-Commit").value_or(""));
  if (!is_commit(meta.commit)) return fail("hub answer for " + url + " has no valid X-Repo-Commit (40 hex digits)");
  // The linked tag and size come first: on a redirect the plain headers would describe the
  // redirect answer, not the file.
  meta.etag = strip_etag(r.header("X-Linked-Etag").value_or(r.header("ETag").value_or("")));
  if (!is_etag(meta.etag)) return fail("hub answer for " + url + " has no valid content tag (40 or 64 hex digits)");
  const auto size = parse_size(r.header("X-Linked-Size").value_or(r.header("Content-Length").value_or("")));
  if (!size) return fail("hub answer for " + url + " gives no file size");
  meta.size = *size;
  meta.url = redirect ? r.redirect_url : sent->url;
  return meta;
}

Result<fs::path> HubApi::get(const ModelRef& model, std::string_view file, DownloadProgress* progress) const {
  // A cached file is returned without asking the hub, so a branch that has since moved is not
  // noticed here; `download` does ask.
  if (auto found = cache_.find(model.model_id, model.revision, file)) return *found;
  return download(model, file, progress);
}

Result<fs::path> HubApi::download(const ModelRef& model, std::string_view file, DownloadProgress* progress) const {
  // The names are checked before they become part of a URL or a cache path.
  if (auto ok = check_model_id(model.model_id); !ok) return fail("invalid model id `" + model.model_id + "`: " + ok.error());
  if (auto ok = check_revision(model.revision); !ok) return fail("invalid revision `" + model.revision + "`: " + ok.error());
  if (auto ok = check_repo_file(file); !ok) return fail("invalid file name `" + std::string(file) + "`: " + ok.error());

  auto meta = metadata(model, file);
  if (!meta) return std::unexpected(std::move(meta.error()));
  const fs::path blob = cache_.blob_path(model.model_id, meta->etag);
  // The link comes before the ref, so a failure to link leaves the revision's ref as it was.
  auto finish_links = [&]() -> Result<fs::path> {
    auto entry = cache_.link_snapshot(model.model_id, meta->commit, file, meta->etag);
    if (!entry) return fail(entry.error());
    if (auto ok = cache_.write_ref(model.model_id, model.revision, meta->commit); !ok) return fail(ok.error());
    return *entry;
  };
  auto blob_complete = [&] {
    std::error_code ec;
    return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta->size;
  };
  // A blob already there needs no lock, only its links, for instance when another revision holds
  // the same content.
  if (blob_complete()) return finish_links();

  if (auto ok = make_dirs(blob.parent_path()); !ok) return fail(ok.error());
  // Another process fetching the same blob finishes first.
  DADID_ASSIGN_OR_RETURN(const BlobLock lock, BlobLock::acquire(blob.string() + ".lock"));
  // Checked again because the previous lock holder may have completed the blob while this call
  // waited.
  if (blob_complete()) return finish_links();

  if (progress != nullptr) progress->init(meta->size, file);
  const fs::path part = blob.string() + ".part";
  // Opened without O_TRUNC, so that bytes left by an earlier call can be resumed.
  Fd out(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (out.fd < 0) return fail(errno_text("open", part));
  std::uint64_t have = file_size(out.fd);
  // A part longer than the announced size cannot be a beginning of this file, so it is emptied.
  if (have > meta->size) {
    if (::ftruncate(out.fd, 0) != 0) return fail(errno_text("truncate", part));
    have = 0;
  }

  // The hash is kept in step with the file: bytes enter it in `flush` right after they are
  // written, or through `hash_prefix` when they were there before.
  Digest digest(meta->etag, meta->size);
  std::string buffer;
  buffer.reserve(kWritePiece);
  std::uint64_t written = 0;  // bytes of the part file, as far as flushed
  bool restart = false;
  std::optional<std::string> write_failed;

  auto flush = [&]() -> bool {
    if (buffer.empty()) return true;
    if (!write_all(out.fd, buffer)) {
      write_failed = errno_text("write", part);
      return false;
    }
    digest.update(buffer);
    written += buffer.size();
    if (progress != nullptr) progress->update(buffer.size());
    buffer.clear();
    return true;
  };
  // Starts the part over from its first byte.
  auto start_at = [&](std::uint64_t start) -> bool {
    if (start == 0 && ::ftruncate(out.fd, 0) != 0) return write_failed = errno_text("truncate", part), false;
    // The hash state of an earlier call is gone, so a resumed part is read again from disk. With
    // 400 of 1000 bytes present, those 400 are hashed and writing continues at offset 400.
    digest.reset();
    if (start > 0 && !hash_prefix(out.fd, start, digest)) return write_failed = errno_text("read", part), false;
    if (::lseek(out.fd, static_cast<off_t>(start), SEEK_SET) < 0) return write_failed = errno_text("seek", part), false;
    written = start;
    // Progress starts over with the bytes already present, so the count shows the place in the
    // file and not just what this transfer brought.
    if (progress != nullptr) {
      progress->init(meta->size, file);
      progress->update(start);
    }
    return true;
  };

  net::BodySink sink;
  sink.on_head = [&](const net::Response& head) {
    buffer.clear();
    if (head.status == 206) {
      // Appending is right only if the range begins exactly where the part ends; any other start
      // would leave a gap or an overlap.
      const auto start = content_range_start(head.header("Content-Range").value_or(""));
      if (!start || *start != have) {
        restart = true;  // not where the part ends: start again without a range
        return false;
      }
      return start_at(have);
    }
    // An answer other than 206 carries the file from its beginning even if a range was asked for,
    // so the part is emptied first.
    return start_at(0);
  };
  sink.on_data = [&](std::string_view piece) {
    // Buffered bytes are counted as well, since `written` covers only what was flushed. With 1000
    // announced, 900 written and 80 buffered, a piece of 21 is refused.
    if (written + buffer.size() + piece.size() > meta->size) {
      write_failed = "the hub sent more than the " + std::to_string(meta->size) + " bytes it announced";
      return false;
    }
    buffer.append(piece);
    // Pieces are gathered until `kWritePiece` is reached; the remainder is flushed after the
    // transfer ends.
    return buffer.size() < kWritePiece || flush();
  };

  bool complete = false;
  // Only a refused range leads to another attempt, and it sets `have` to 0, so the next request
  // asks for the whole file. A failed transfer returns at once and leaves its bytes for a later
  // call.
  for (int attempt = 0; attempt < 3 && !complete; ++attempt) {
    restart = false;
    const std::optional<std::uint64_t> range = have > 0 ? std::optional(have) : std::nullopt;
    auto sent = send("GET", meta->url, false, range, &sink);
    // What arrived stays in the part for the next attempt to resume from.
    if (!write_failed) flush();
    if (write_failed) {
      // Too much data means the part cannot be trusted as a beginning, so it goes. After a disk
      // error it stays and can be resumed.
      if (written > meta->size || write_failed->starts_with("the hub sent")) ::unlink(part.c_str());
      return fail(*write_failed);
    }
    // Looked at before `sent`, because the sink refused the head on purpose and the outcome of
    // that request does not matter.
    if (restart) {
      if (::ftruncate(out.fd, 0) != 0) return fail(errno_text("truncate", part));
      have = 0;
      continue;
    }
    if (!sent) return std::unexpected(std::move(sent.error()));
    const net::Response& r = sent->response;
    // A part that already holds all 1000 of 1000 bytes asks for a range from 1000, past the end,
    // which a server answers with 416. Nothing was streamed then, so the digest is built from the
    // file.
    if (r.status == 416) {
      if (have == meta->size) {
        // The part is already whole.
        if (progress != nullptr) {
          progress->init(meta->size, file);
          progress->update(have);
        }
        digest.reset();
        if (!hash_prefix(out.fd, have, digest)) return fail(errno_text("read", part));
        written = have;
        complete = true;
        break;
      }
      if (::ftruncate(out.fd, 0) != 0) return fail(errno_text("truncate", part));
      have = 0;
      continue;
    }
    if (r.status < 200 || r.status >= 300) return std::unexpected(hub_status_error(r, meta->url));
    complete = true;
  }
  if (!complete) return fail("the download of " + std::string(file) + " kept restarting");

  // Only a whole, matching file moves into place.
  const std::uint64_t got = file_size(out.fd);
  if (got != meta->size) {
    ::unlink(part.c_str());
    // The part is gone by now, so the next call starts afresh instead of resuming a file of the
    // wrong size.
    return fail("downloaded " + std::to_string(got) + " bytes, expected " + std::to_string(meta->size));
  }
  // A wrong digest also drops the part, as resuming it would only meet the same mismatch again.
  const std::string actual = digest.hex();
  if (actual != meta->etag) {
    ::unlink(part.c_str());
    return fail("content digest " + actual + " does not match the hub's content tag " + meta->etag);
  }
  // The content must reach the disk before the rename; after a crash the blob's name could
  // otherwise stand for incomplete data, and `blob_complete` compares only the size.
  if (::fsync(out.fd) != 0) return fail(errno_text("sync", part));
  // Both names are in the same directory, so the rename is atomic and other processes see either
  // no blob or the whole one.
  if (::rename(part.c_str(), blob.c_str()) != 0) return fail(errno_text("rename", part));
  sync_dir(blob.parent_path());
  if (progress != nullptr) progress->finish();
  return finish_links();
}

}  // namespace qx_slm::hub
