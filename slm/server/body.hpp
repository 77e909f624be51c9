#pragma once

// Reads a request body whole and decodes it as one request record; every
// failure is a 400 answered before the handler runs. No content type is
// required.

#include <expected>
#include <string>
#include <string_view>

#include "slm/server/error.hpp"

namespace qx_slm::server::body {

inline constexpr std::size_t MAX_BODY_BYTES = 1048576;

// `decode(bytes)` returns std::expected<T, json::DecodeError>.
template <class Decode>
auto json_body(std::string_view bytes, Decode decode)
    -> std::expected<typename decltype(decode(bytes))::value_type, ApiError> {
  if (bytes.empty()) return std::unexpected(ApiError::bad_request("expected JSON body"));
  if (bytes.size() > MAX_BODY_BYTES) {
    return std::unexpected(ApiError::bad_request("request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes"));
  }
  auto decoded = decode(bytes);
  if (!decoded) return std::unexpected(ApiError::bad_request("invalid JSON: " + decoded.error().text()));
  return std::move(*decoded);
}

}  // namespace qx_slm::server::body
