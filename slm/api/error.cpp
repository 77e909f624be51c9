/*
 * Builds the API's error values, each with its HTTP status, type and optional code, and writes
 * them as JSON.
 */
#include "slm/api/error.hpp"

#include <dadid_json/writer.hpp>

#include <array>

namespace qx_slm::api {

ApiError ApiError::bad_request(std::string message) {
  return ApiError{400, std::move(message), "invalid_request_error", std::nullopt};
}

ApiError ApiError::unauthorized() {
  return ApiError{401, "invalid or missing API key", "authentication_error", "invalid_api_key"};
}

ApiError ApiError::model_not_found(std::string_view model) {
  return ApiError{404, "unknown model: " + std::string(model), "invalid_request_error", "model_not_found"};
}

ApiError ApiError::internal(std::string message) {
  // Only this factory filters its text; bad_request and service_unavailable pass theirs to the
  // client as given.
  return ApiError{500, sanitize_internal_message(std::move(message)), "server_error", std::nullopt};
}

ApiError ApiError::service_unavailable(std::string message) {
  return ApiError{503, std::move(message), "server_error", "service_unavailable"};
}

std::string ApiError::body() const {
  std::string out = "{\"error\":{\"message\":";
  // The message may hold client text, such as a model name, so it goes through the string writer
  // for escaping.
  dadid::json::append_string(out, message);
  out += ",\"type\":";
  dadid::json::append_string(out, type);
  if (code) {
    out += ",\"code\":";
    dadid::json::append_string(out, *code);
  }
  out += "}}";
  return out;
}

// Status 0 is the mark that is_client_gone tests for.
ApiError ApiError::client_gone() { return ApiError{0, "client went away", "server_error", std::nullopt}; }

std::string sanitize_internal_message(std::string message) {
  static constexpr std::array<std::string_view, 5> kKept = {"not loaded", "shutting down", "invalid", "unsupported",
                                                            "empty"};
  for (const auto k : kKept) {
    // A case-sensitive search anywhere in the text: "model not loaded" is kept whole, while
    // "Invalid shape" is replaced.
    if (message.find(k) != std::string::npos) return message;
  }
  return "internal server error";
}

}  // namespace qx_slm::api
