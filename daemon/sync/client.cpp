/*
 * Sends a workspace's events, feedback and memory to its control plane and fetches its rule pack.
 * The three uploads share one POST path, which checks for cancellation, then the base URL, and
 * only then sends the token. That path reports failures with status, wait time and cause, and the
 * plain upload methods reduce them to the error alone. The rule pack has its own GET path with the
 * same checks, because its body must be read and parsed.
 */
#include "daemon/sync/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "daemon/config/config.hpp"
#include "daemon/sync/remote_text.hpp"

namespace dadid::daemon::sync {

namespace {

using namespace std::chrono_literals;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

net::ClientOptions client_options() {
  net::ClientOptions o;
  o.connect_timeout = 3s;
  o.timeout = 10s;
  // Only the rule pack's body is read; other answers need no more.
  o.max_response_bytes = kRulePackCap;
  o.https_unless_loopback = true;
  return o;
}

// Starts as neither refused nor cancelled and with no wait time; callers set what applies. A
// status of 0 means that no answer came.
CallFailure failure(std::string message, long status = 0) {
  return CallFailure{DaemonError::http(std::move(message)), status, std::nullopt, false, false};
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // The type is unsigned, so "-5" does not parse as a number; it fails as a date too and gives no
  // value. "120" gives 120 seconds.
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec == std::errc() && end == value.data() + value.size()) {
    // About 100 years, or 3,153,600,000 seconds. The limit keeps the cast to a signed type and
    // later time arithmetic from overflowing.
    constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
  }
  // A number too large even for 64 bits gets the same limit instead of being treated as
  // unreadable.
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds(100ll * 365 * 24 * 3600);
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC, as the GMT in the header demands; mktime would shift them by
  // the local time zone.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return 0s;
  // Rounded up so that the wait never ends before the given date: 1.2 seconds left becomes 2.
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

SyncClient::SyncClient(std::string control_plane_url, std::string bearer_token, std::string workspace_id)
    : base_(std::move(control_plane_url)),
      token_(std::move(bearer_token)),
      workspace_id_(std::move(workspace_id)),
      http_(client_options()) {}

std::string SyncClient::url_for(std::string_view leaf) const {
  // Only the workspace id is encoded, so a "/" inside it cannot add a path segment. The base is
  // used as it stands.
  return fmt::format("{}/workspaces/{}/{}", base_, net::encode_path_segment(workspace_id_), leaf);
}

CallResult SyncClient::post_json(std::string_view what, std::string_view leaf, std::string body) const {
  // Tested first, so that after cancel() no new request is started.
  if (cancelled_.load()) {
    auto f = failure(fmt::format("{}: request cancelled", what));
    f.cancelled = true;
    return std::unexpected(std::move(f));
  }
  // Checked on every request, not only at load: the token goes wherever this
  // URL points.
  if (auto problem = config::control_plane_url_problem(base_)) {
    auto f = failure(fmt::format("{}: control_plane_url refused: {}", what, *problem));
    f.refused = true;
    return std::unexpected(std::move(f));
  }
  net::Request request;
  request.method = "POST";
  request.url = url_for(leaf);
  request.headers = {{"Authorization", "Bearer " + token_, true}, {"Content-Type", "application/json", false}};
  request.body = std::move(body);
  // The request watches the same flag that cancel() sets, which lets another thread end it while
  // send() is still waiting.
  request.cancel = &cancelled_;
  auto response = http_.send(request);
  // An error can carry a status too, when the head arrived but the rest failed. Both sides are
  // read so that such an answer is still judged by its status.
  long status = response ? response->status : response.error().status;
  // A 2xx counts as soon as its head came; the answer body is not read.
  if (is_2xx(status)) return {};
  if (status != 0) {
    auto f = failure(fmt::format("{}: control plane returned {}", what, net::status_text(status)), status);
    // Headers are at hand only with a complete response; a status taken from an error leaves the
    // wait time unset.
    if (response) {
      if (auto header = response->header("Retry-After")) {
        f.retry_after = parse_retry_after(*header, std::chrono::system_clock::now());
      }
    }
    return std::unexpected(std::move(f));
  }
  // Reached only with status 0, so no answer came and the transport error is all there is to
  // report.
  const auto& e = response.error();
  auto f = failure(fmt::format("{}: {}", what, remote_text(e.message)));
  f.refused = e.kind == net::NetError::Kind::kRefused;
  // Read from the flag rather than from the error, so any transport failure after cancel() counts
  // as cancelled.
  f.cancelled = cancelled_.load();
  return std::unexpected(std::move(f));
}

CallResult SyncClient::send_event(const protocol::DadidEvent& event) const {
  // The event is written exactly as given; any sanitising has to happen before this call.
  return post_json("upload event", "events", protocol::write_dadid_event(event));
}

CallResult SyncClient::send_feedback(const protocol::Feedback& feedback) const {
  return post_json("upload feedback", "feedback", protocol::write_feedback(feedback));
}

CallResult SyncClient::send_memory(const protocol::ShareMemoryRequest& request) const {
  return post_json("upload memory", "memory", protocol::write_share_memory_request(request));
}

namespace {
// Drops the status, wait time and flags, and keeps only the error.
Result<void> plain(CallResult r) {
  if (!r) return fail(std::move(r.error().error));
  return {};
}
}  // namespace

Result<void> SyncClient::upload_event(const protocol::DadidEvent& event) const { return plain(send_event(event)); }
Result<void> SyncClient::upload_feedback(const protocol::Feedback& feedback) const {
  return plain(send_feedback(feedback));
}
Result<void> SyncClient::upload_memory(const protocol::ShareMemoryRequest& request) const {
  return plain(send_memory(request));
}

Result<protocol::RulePack> SyncClient::fetch_rule_pack() const {
  // Here cancellation and refusal differ only in the error text, since this result has no flags to
  // carry them.
  if (cancelled_.load()) return fail(DaemonError::http("fetch rule pack: request cancelled"));
  if (auto problem = config::control_plane_url_problem(base_)) {
    return fail(DaemonError::http(fmt::format("fetch rule pack: control_plane_url refused: {}", *problem)));
  }
  net::Request request;
  request.method = "GET";
  request.url = url_for("rule-pack");
  request.headers = {{"Authorization", "Bearer " + token_, true}};
  request.cancel = &cancelled_;
  request.max_response_bytes = kRulePackCap;
  auto response = http_.send(request);
  const long status = response ? response->status : response.error().status;
  // A bad status is reported before the body is considered, so an error page is never parsed as a
  // rule pack.
  if (status != 0 && !is_2xx(status)) {
    return fail(DaemonError::http(fmt::format("fetch rule pack: control plane returned {}", net::status_text(status))));
  }
  if (!response) {
    const auto& e = response.error();
    // A 2xx whose body could not be read in full.
    if (status != 0) return fail(DaemonError::http(fmt::format("deserialize rule pack: {}", remote_text(e.message))));
    return fail(DaemonError::http(fmt::format("fetch rule pack: {}", remote_text(e.message))));
  }
  // A body that arrived whole can still fail to parse. That gets the same "deserialize" wording as
  // a body that broke off, while "fetch" marks failures before a usable answer.
  auto pack = protocol::read_rule_pack(response->body);
  if (!pack) return fail(DaemonError::http(fmt::format("deserialize rule pack: {}", remote_text(pack.error().text()))));
  return *std::move(pack);
}

}  // namespace dadid::daemon::sync
