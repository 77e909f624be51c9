#include "daemon/http/error_answers.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::http {

ErrorAnswer ErrorAnswer::json(ApiError error) { return ErrorAnswer(Form::kJson, std::move(error), 0, {}); }

ErrorAnswer ErrorAnswer::text(int status, std::string text) {
  return ErrorAnswer(Form::kVerbatim, ApiError::internal({}), status, std::move(text));
}

ErrorAnswer ErrorAnswer::json_text(int status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return text(status, json::write_value(body));
}

Response ErrorAnswer::to_response() const {
  switch (form_) {
    case Form::kText: return Response::text(error_.status(), error_.display());
    case Form::kVerbatim: return Response::text(status_, text_);
    case Form::kJson: break;
  }
  nlohmann::json body = nlohmann::json::object();
  switch (error_.kind()) {
    case ApiError::Kind::Unauthorized: body["error"] = "unauthorized"; break;
    case ApiError::Kind::NotFound: body["error"] = "not found"; break;
    default: body["error"] = error_.payload(); break;
  }
  return Response::json(error_.status(), json::write_value(body));
}

ErrorAnswer extract_failed(const DaemonError& error) {
  spdlog::error("extract-on-close failed error={}", error.display());
  return ApiError::internal("extract on close: " + error.display());
}

}  // namespace dadid::daemon::http
