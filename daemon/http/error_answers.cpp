#include "daemon/http/error_answers.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::http::handlers {

Response error_response(const ApiError& error) {
  nlohmann::json body = nlohmann::json::object();
  switch (error.kind()) {
    case ApiError::Kind::Unauthorized: body["error"] = "unauthorized"; break;
    case ApiError::Kind::NotFound: body["error"] = "not found"; break;
    default: body["error"] = error.payload(); break;
  }
  return Response::json(error.status(), json::write_value(body));
}

Response text_error(const ApiError& error) { return Response::text(error.status(), error.display()); }

Response map_ingest_error(const DaemonError& error) { return text_error(ApiError::from_daemon(error)); }

Response map_extract_error(const DaemonError& error) {
  spdlog::error("extract-on-close failed error={}", error.display());
  return text_error(ApiError::internal("extract on close: " + error.display()));
}

}  // namespace dadid::daemon::http::handlers
