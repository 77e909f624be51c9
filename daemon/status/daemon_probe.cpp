#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

namespace {

constexpr long kProbeTimeoutMs = 2000;

std::size_t discard_body(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

// Only a loopback address with a bare port is probed: anything after the
// host could otherwise turn the URL into one that names another host.
bool is_loopback_address(std::string_view addr) {
  std::string_view port;
  if (addr.starts_with("127.0.0.1:")) {
    port = addr.substr(10);
  } else if (addr.starts_with("[::1]:")) {
    port = addr.substr(6);
  } else {
    return false;
  }
  if (port.empty() || port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Check not_running(const config::Config& config) {
  return Check::with_fix(Check::fail("daemon_running", fmt::format("not running at {}", config.bind_addr)),
                         "start it: `daziv-ivozer serve --config <cfg>`");
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

Check check_daemon_running(const config::Config& config) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlDeleter> curl(global_init == CURLE_OK ? curl_easy_init() : nullptr);
  if (!curl) {
    return Check::fail("daemon_running",
                       fmt::format("http client error: {}", global_init == CURLE_OK ? "cannot create a curl handle"
                                                                                   : curl_easy_strerror(global_init)));
  }
  if (!is_loopback_address(config.bind_addr)) return not_running(config);
  const std::string url = fmt::format("http://{}/health", config.bind_addr);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The daemon listens on loopback: a proxy from the environment must not
  // stand between the probe and it.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return not_running(config);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code < 300) return Check::pass("daemon_running", fmt::format("responding at {}", config.bind_addr));
  return Check::fail("daemon_running", fmt::format("unhealthy: HTTP {}", code));
}

}  // namespace dadid::daemon::status
