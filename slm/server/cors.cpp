/*
 * Turns a comma-separated origin list into a policy and writes that policy onto answers.
 * build_cors_layer splits and checks the list, allow_origin picks the header value for one
 * request, decorate attaches it, and preflight builds on decorate.
 */
#include "slm/server/cors.hpp"

#include "slm/server/auth.hpp"

namespace qx_slm::server {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

std::optional<std::string> CorsPolicy::allow_origin(const std::string* request_origin) const {
  // A null request origin still gets the header here, so a lone "*" is sent as it stands.
  if (origins.size() == 1) return origins.front();
  if (request_origin == nullptr) return std::nullopt;
  for (const auto& o : origins) {
    if (o == *request_origin) return o;
  }
  return std::nullopt;
}

void CorsPolicy::decorate(dadid::net::server::Response& response, const std::string* request_origin) const {
  if (auto o = allow_origin(request_origin)) response.headers.push_back({"access-control-allow-origin", *o});
  // Goes out even when the origin is refused, so a cache does not hand that answer to an origin
  // that is allowed.
  response.headers.push_back({"vary", std::string(kVary)});
}

dadid::net::server::Response CorsPolicy::preflight(const std::string* request_origin) const {
  auto r = dadid::net::server::Response::empty(200);
  decorate(r, request_origin);
  r.headers.push_back({"access-control-allow-methods", "*"});
  r.headers.push_back({"access-control-allow-headers", "*"});
  return r;
}

std::optional<CorsPolicy> build_cors_layer(std::string_view origins) {
  const auto text = auth::trim_white_space(origins);
  if (text.empty()) return std::nullopt;
  CorsPolicy policy;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto entry =
        auth::trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Blank entries are skipped: "a,,b" gives two origins, and "," alone gives a policy that
    // allows none.
    if (!entry.empty()) {
      for (const char ch : entry) {
        const auto b = static_cast<unsigned char>(ch);
        // Tab passes. Without the unsigned cast, UTF-8 bytes could count as negative and be
        // refused.
        if ((b < 0x20 && b != 0x09) || b == 0x7F) return std::nullopt;
      }
      policy.origins.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return policy;
}

}  // namespace qx_slm::server
