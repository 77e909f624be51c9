/*
 * Turns failures into responses in two steps: an Error is logged and reduced to a fixed ApiError,
 * and an ApiError is rendered as JSON under its own status.
 */
#include "slm/server/error.hpp"

#include "slm/server/log.hpp"

namespace qx_slm::server {

ApiError internal_error(const Error& error) {
  log::event(log::Level::Error, "qx_slm_server::error", "internal error", {log::text("error", error.message())});
  return ApiError::internal("internal server error");
}

dadid::net::server::Response error_response(const ApiError& error) {
  if (error.is_client_gone()) return dadid::net::server::Response::abandon();
  return dadid::net::server::Response::json(error.status, error.body());
}

}  // namespace qx_slm::server
