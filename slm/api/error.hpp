#pragma once

// The one value every API failure travels as, written as an OpenAI-style
// error object: {"error":{"message","type","code"}}, `code` left out when
// absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx_slm::api {

struct ApiError {
  std::uint16_t status = 500;
  std::string message;
  std::string type;
  std::optional<std::string> code;

  static ApiError bad_request(std::string message);
  static ApiError unauthorized();
  static ApiError model_not_found(std::string_view model);
  static ApiError internal(std::string message);
  static ApiError service_unavailable(std::string message);
  // Not an answer: the client went away while its request waited. Its
  // response writes nothing and counts no error.
  static ApiError client_gone();
  bool is_client_gone() const { return status == 0; }

  std::string body() const;
};

// Keeps a message that says something a client can act on ("not loaded",
// "shutting down", "invalid", "unsupported", "empty"); anything else becomes
// "internal server error".
std::string sanitize_internal_message(std::string message);

}  // namespace qx_slm::api
