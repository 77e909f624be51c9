#pragma once

// The CORS policy of --cors-origins: allowed origins compared byte for byte,
// any method and header, no credentials. Off when the option is blank.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_net/http_server.hpp"

namespace qx_slm::server {

struct CorsPolicy {
  std::vector<std::string> origins;

  // The access-control-allow-origin value for a request with this origin
  // header: the one entry whatever the request says, else the request's
  // origin when it is listed.
  std::optional<std::string> allow_origin(const std::string* request_origin) const;
  // Adds the origin and vary headers to an answer.
  void decorate(dadid::net::server::Response& response, const std::string* request_origin) const;
  // The answer to any OPTIONS request.
  dadid::net::server::Response preflight(const std::string* request_origin) const;
};

// Nothing for a blank text, or when any entry holds a control character (one
// bad entry disables CORS as a whole).
std::optional<CorsPolicy> build_cors_layer(std::string_view origins);

}  // namespace qx_slm::server
