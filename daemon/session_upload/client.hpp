#pragma once

// The session-ingest client: POST {base}/api/workspaces/{id}/sessions with
// the envelope and the canonical body, under the workspace's bearer token.
// Unlike the control-plane client it may send large bodies, so it allows a
// long transfer, but never an endless one: 10 s to connect, a stall limit,
// 15 minutes in all, and shutdown cancels it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "dadid_net/http_client.hpp"
#include "dadid_protocol/session_stream.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::session_upload::client {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kStallTimeout{60};
inline constexpr std::chrono::minutes kTotalTimeout{15};

struct UploadTarget {
  std::string base;
  std::string token;
};

struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Deferred {
  std::string reason;
  friend bool operator==(const Deferred&, const Deferred&) = default;
};
struct Rejected {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
using UploadOutcome = std::variant<Accepted, Deferred, Rejected>;

// {"envelope": ..., "body": "..."}: the body travels as a JSON string.
std::string write_ingest_body(const protocol::SessionStreamEnvelope& envelope, std::string_view body);

// 408, 429 and 500..599.
bool is_retryable(long status);

class SessionUploadClient {
 public:
  // Refuses a base the token may not go to ("build upload client: ...",
  // a network error).
  static Result<SessionUploadClient> create(UploadTarget target);

  SessionUploadClient(SessionUploadClient&&) noexcept;
  SessionUploadClient& operator=(SessionUploadClient&&) noexcept;
  ~SessionUploadClient();

  // Texts from the far side (answer bodies, transport errors) come back cut
  // to 1 KiB with control bytes escaped.
  UploadOutcome upload(const protocol::SessionStreamEnvelope& envelope, std::string_view body) const;

  // Ends an upload in flight and fails later ones as deferred.
  void cancel() const;

  // "{base without trailing slashes}/api/workspaces/{id}/sessions".
  std::string url_for(std::string_view workspace_id) const;

 private:
  struct Inner;
  explicit SessionUploadClient(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace dadid::daemon::session_upload::client
