#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "dadid_net/http_client.hpp"
#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{2000};

Check not_running(const config::Config& config) {
  return Check::with_fix(Check::fail("daemon_running", fmt::format("not running at {}", config.bind_addr)),
                         "start it: `daziv-ivozer serve --config <cfg>`");
}

}  // namespace

Check check_daemon_running(const config::Config& config) {
  // Only a loopback address with a bare port is probed: anything after the
  // port could otherwise turn the URL into one that names another host.
  net::Request request;
  request.url = fmt::format("http://{}/health", config.bind_addr);
  if (!net::check_loopback_url(request.url)) return not_running(config);
  request.connect_timeout = kProbeTimeout;
  request.timeout = kProbeTimeout;
  net::HttpClient client;
  auto response = client.send(request);
  if (!response) {
    if (response.error().kind == net::NetError::Kind::kSetup) {
      return Check::fail("daemon_running", "http client error: " + response.error().message);
    }
    return not_running(config);
  }
  const long code = response->status;
  if (code >= 200 && code < 300) return Check::pass("daemon_running", fmt::format("responding at {}", config.bind_addr));
  return Check::fail("daemon_running", fmt::format("unhealthy: HTTP {}", code));
}

}  // namespace dadid::daemon::status
