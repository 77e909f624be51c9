#include "daemon/session_upload/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dadid_json/writer.hpp"
#include "daemon/config/config.hpp"
#include "daemon/sync/remote_text.hpp"

namespace dadid::daemon::session_upload::client {

namespace {

// Error answers are read only to be shown, cut to 1 KiB.
constexpr std::size_t kAnswerCap = 64 * 1024;

net::ClientOptions client_options() {
  net::ClientOptions o;
  o.connect_timeout = kConnectTimeout;
  o.timeout = kTotalTimeout;
  o.max_response_bytes = kAnswerCap;
  o.https_unless_loopback = true;
  return o;
}

}  // namespace

struct SessionUploadClient::Inner {
  UploadTarget target;
  net::HttpClient http{client_options()};
  std::atomic<bool> cancelled{false};
};

std::string write_ingest_body(const protocol::SessionStreamEnvelope& envelope, std::string_view body) {
  std::string out = "{\"envelope\":";
  out += protocol::write_session_stream_envelope(envelope);
  out += ",\"body\":";
  json::append_string(out, body);
  out += '}';
  return out;
}

bool is_retryable(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

Result<SessionUploadClient> SessionUploadClient::create(UploadTarget target) {
  if (auto problem = config::control_plane_url_problem(target.base)) {
    return fail(DaemonError::network(fmt::format("build upload client: control_plane_url refused: {}", *problem)));
  }
  auto inner = std::make_unique<Inner>();
  inner->target = std::move(target);
  return SessionUploadClient(std::move(inner));
}

SessionUploadClient::SessionUploadClient(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
SessionUploadClient::SessionUploadClient(SessionUploadClient&&) noexcept = default;
SessionUploadClient& SessionUploadClient::operator=(SessionUploadClient&&) noexcept = default;
SessionUploadClient::~SessionUploadClient() = default;

void SessionUploadClient::cancel() const { inner_->cancelled.store(true); }

std::string SessionUploadClient::url_for(std::string_view workspace_id) const {
  std::string_view base = inner_->target.base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/api/workspaces/{}/sessions", base, net::encode_path_segment(workspace_id));
}

UploadOutcome SessionUploadClient::upload(const protocol::SessionStreamEnvelope& envelope,
                                          std::string_view body) const {
  if (inner_->cancelled.load()) return Deferred{"transport: request cancelled"};
  if (auto problem = config::control_plane_url_problem(inner_->target.base)) {
    return Deferred{fmt::format("transport: control_plane_url refused: {}", *problem)};
  }
  net::Request request;
  request.method = "POST";
  request.url = url_for(envelope.workspace_id);
  request.headers = {{"Authorization", "Bearer " + inner_->target.token, true},
                     {"Content-Type", "application/json", false}};
  request.body = write_ingest_body(envelope, body);
  request.cancel = &inner_->cancelled;
  request.stall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout);
  auto response = inner_->http.send(request);
  const long status = response ? response->status : response.error().status;
  if (status == 0) return Deferred{fmt::format("transport: {}", sync::remote_text(response.error().message))};
  if (status >= 200 && status <= 299) return Accepted{};
  // An answer body that could not be read counts as empty.
  const std::string text = response ? sync::remote_text(response->body) : std::string();
  if (is_retryable(status)) return Deferred{fmt::format("{}: {}", net::status_text(status), text)};
  return Rejected{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)), text};
}

}  // namespace dadid::daemon::session_upload::client
