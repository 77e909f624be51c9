#include "dadid_net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace dadid::net {

namespace {

CURLcode global_init() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  return once;
}

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decimal 0..255 without sign; up to three digits.
bool octet(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out <= 255;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    const std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return false;
    if (!octet(part, parts[i])) return false;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return parts[0] == 127;
}

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The host of an http(s) URL as libcurl reads it, with its port.
bool host_of(const std::string& url, std::string& host, long& port) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* h = nullptr;
  char* p = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    host = h;
    port = std::strtol(p, nullptr, 10);
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (global_init() == CURLE_OK) impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

std::expected<Response, NetError> HttpClient::send(const Request& request) {
  if (global_init() != CURLE_OK) {
    return std::unexpected(NetError{NetError::Kind::kSetup, std::string("build HTTP client: ") + curl_easy_strerror(global_init())});
  }
  CURL* c = impl_->curl;
  if (c == nullptr) return std::unexpected(NetError{NetError::Kind::kSetup, "build HTTP client: curl_easy_init failed"});
  curl_easy_reset(c);

  Slist headers;
  auto add_header = [&](const std::string& line) {
    // Appending keeps the list's head; only the first append makes one.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return false;
    if (!headers) headers.reset(head);
    return true;
  };
  for (const Header& h : request.headers) {
    if (!add_header(h.name + ": " + h.value)) return std::unexpected(NetError{NetError::Kind::kSetup, "build HTTP client: cannot allocate headers"});
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!request.body.empty() && !add_header("Expect:")) {
    return std::unexpected(NetError{NetError::Kind::kSetup, "build HTTP client: cannot allocate headers"});
  }

  Slist resolve;
  std::string host;
  long port = 0;
  if (host_of(request.url, host, port) && iequals(host, "localhost")) {
    resolve.reset(curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str()));
    if (!resolve) return std::unexpected(NetError{NetError::Kind::kSetup, "build HTTP client: cannot allocate the resolve entry"});
  }

  Response response;
  Sink sink{&response.body, request.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (sink.overflow) {
    return std::unexpected(NetError{NetError::Kind::kBodyTooLarge, "response body exceeds " + std::to_string(request.max_response_bytes) + " bytes"});
  }
  if (rc != CURLE_OK) return std::unexpected(NetError{NetError::Kind::kTransfer, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)});
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool is_loopback_host(std::string_view host) {
  return is_loopback_ipv4(host) || host == "::1" || host == "[::1]" || iequals(host, "localhost");
}

std::expected<LoopbackUrl, std::string> check_loopback_url(std::string_view url) {
  LoopbackUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("no scheme"));
  out.scheme = std::string(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return std::unexpected("scheme is not http or https");
  std::string_view rest = url.substr(sep + 3);
  std::size_t host_end;
  if (rest.starts_with("[")) {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) return std::unexpected(std::string("unclosed [ in host"));
    ++host_end;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) return std::unexpected(std::string("no port"));
  }
  out.host = std::string(rest.substr(0, host_end));
  if (!is_loopback_host(out.host)) return std::unexpected("host is not loopback");
  rest.remove_prefix(host_end);
  if (!rest.starts_with(":")) return std::unexpected(std::string("no port"));
  rest.remove_prefix(1);
  const std::size_t port_end = std::min(rest.find('/'), rest.size());
  const std::string_view port = rest.substr(0, port_end);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("port is not a number"));
  }
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value < 1 || value > 65535) return std::unexpected(std::string("port is outside 1..65535"));
  out.port = static_cast<std::uint16_t>(value);
  out.path = std::string(rest.substr(port_end));
  if (!std::all_of(out.path.begin(), out.path.end(), path_char)) {
    return std::unexpected(std::string("path holds characters other than letters, digits and -._~/"));
  }
  return out;
}

}  // namespace dadid::net
