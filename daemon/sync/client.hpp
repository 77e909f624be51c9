#pragma once

// The workspace's control-plane client. The contract of the hosted side, as
// this client and its tests hold it:
// - Every request carries `Authorization: Bearer {token}` (never logged),
//   over https; plain http only to a loopback host. No redirect is followed.
// - POST {base}/workspaces/{id}/events | feedback | memory with a JSON body;
//   GET {base}/workspaces/{id}/rule-pack (at most 4 MiB); {base} is the
//   configured URL as written (a trailing "/" stays), {id} is percent-encoded
//   as one path segment. Any 2xx accepts; only the rule pack's body is read.
// - A repeated event or feedback id is answered 2xx and kept once.
// - 400, 413 and 422 refuse the item; 401, 403 and 404 concern the whole
//   workspace; 408, 429, 5xx and transport failures are worth retrying, and
//   `Retry-After` says how long to wait.
// - 3 s to connect, 10 s per request; `cancel` ends what is in flight.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_client.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/feedback.hpp"
#include "dadid_protocol/rule.hpp"
#include "dadid_protocol/share_request.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::sync {

inline constexpr std::size_t kRulePackCap = 4 * 1024 * 1024;

// Why one call failed: the error the operations return, and what the
// uploader needs to decide what comes next.
struct CallFailure {
  DaemonError error;
  // The answer's status; 0 when none came (transport, refusal, cancel).
  long status = 0;
  // From a `Retry-After` header (seconds or an HTTP date).
  std::optional<std::chrono::seconds> retry_after;
  // The request was never sent: the URL was refused.
  bool refused = false;
  // Shutdown cut the request short.
  bool cancelled = false;
};
using CallResult = std::expected<void, CallFailure>;

class SyncClient {
 public:
  SyncClient(std::string control_plane_url, std::string bearer_token, std::string workspace_id);
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  Result<void> upload_event(const protocol::DadidEvent& event) const;
  Result<void> upload_feedback(const protocol::Feedback& feedback) const;
  Result<void> upload_memory(const protocol::ShareMemoryRequest& request) const;
  Result<protocol::RulePack> fetch_rule_pack() const;

  // The same uploads with the status and Retry-After of a failure.
  CallResult send_event(const protocol::DadidEvent& event) const;
  CallResult send_feedback(const protocol::Feedback& feedback) const;
  CallResult send_memory(const protocol::ShareMemoryRequest& request) const;

  // Ends requests in flight (within about a second) and fails later ones as
  // cancelled. For shutdown; there is no way back.
  void cancel() const { cancelled_.store(true); }

  // "{base}/workspaces/{id}/{leaf}".
  std::string url_for(std::string_view leaf) const;
  const std::string& workspace_id() const { return workspace_id_; }

 private:
  CallResult post_json(std::string_view what, std::string_view leaf, std::string body) const;

  std::string base_;
  std::string token_;
  std::string workspace_id_;
  net::HttpClient http_;
  mutable std::atomic<bool> cancelled_{false};
};

// Seconds of a `Retry-After` value: a non-negative integer, or an HTTP date
// counted from `now` (a past date is 0). Absent when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace dadid::daemon::sync
