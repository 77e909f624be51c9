#pragma once

// The download client under the hub client: asks the hub for a file's commit,
// content tag and size, then fetches it into the cache, resuming a partial
// download. Blocking, one transfer at a time, on the shared outbound client.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "slm/core/error.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/hub/progress.hpp"

namespace dadid::net {
class HttpClient;
struct BodySink;
}

namespace qx_slm::hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
// Writes to the partial file, and progress pieces, are at least this big.
inline constexpr std::size_t kWritePiece = 256 * 1024;

struct FileMetadata {
  std::string commit;  // 40 hex
  std::string etag;    // 40 or 64 hex
  std::uint64_t size = 0;
  std::string url;  // where the content comes from
};

// Whether a request to `url` may carry the hub token: only to the
// endpoint's origin (scheme, host and port), and over plain http only to a
// loopback host.
bool token_allowed(std::string_view endpoint, std::string_view url);
// A redirect we follow: http(s) only, never from https down to plain http
// unless the target is loopback. The error says why not.
std::expected<void, std::string> check_redirect(std::string_view from, std::string_view to);

// Stops every hub transfer of this process, now and later (each fails as
// "request cancelled" within about a second): a server shutting down does
// not wait for a download.
void cancel_all_transfers();
bool transfers_cancelled();

class HubApi {
 public:
  // `token` goes only to the endpoint's origin, and never over plain http to
  // a host that is not loopback.
  HubApi(HubCache cache, std::string endpoint, std::optional<std::string> token);
  ~HubApi();
  HubApi(const HubApi&) = delete;
  HubApi& operator=(const HubApi&) = delete;

  // Cache root from HF_HOME / HOME, endpoint from HF_ENDPOINT, token from the
  // hub's token file.
  static Result<std::unique_ptr<HubApi>> from_env();

  const HubCache& cache() const { return cache_; }
  const std::string& endpoint() const { return endpoint_; }

  // HEAD of the file's resolve URL, redirects not followed past the answer
  // that carries the metadata.
  Result<FileMetadata> metadata(const ModelRef& model, std::string_view file) const;

  // Metadata first, then the content into the cache (resumed from a `.part`
  // file, checked against size and content tag), then the snapshot link and
  // the ref. Returns the snapshot entry. `progress` may be null.
  Result<std::filesystem::path> download(const ModelRef& model, std::string_view file,
                                         DownloadProgress* progress) const;

  // The cached file, or else download().
  Result<std::filesystem::path> get(const ModelRef& model, std::string_view file, DownloadProgress* progress) const;

 private:
  struct Sent;
  Result<Sent> send(std::string method, std::string url, bool stop_at_metadata, std::optional<std::uint64_t> range,
                    const dadid::net::BodySink* sink) const;

  HubCache cache_;
  std::string endpoint_;
  std::optional<std::string> token_;
  std::unique_ptr<dadid::net::HttpClient> http_;
};

}  // namespace qx_slm::hub
