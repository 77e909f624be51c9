#pragma once

// The shared error answers of the HTTP routes.

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Response;

// The kind's status with the JSON body {"error": message}, the message
// without the kind's prefix.
Response error_response(const ApiError& error);

// A plain-text answer in the error's text form ("conflict: ..." and so on).
Response text_error(const ApiError& error);

// Duplicate constraint → 409 "conflict: {message}", invalid input → 400
// "bad request: {message}", anything else → 500 "internal: {full text}".
Response map_ingest_error(const DaemonError& error);

// Logs "extract-on-close failed" and answers 500
// "internal: extract on close: {full text}".
Response map_extract_error(const DaemonError& error);

}  // namespace dadid::daemon::http::handlers
