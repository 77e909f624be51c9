#pragma once

// How the server answers an API failure, and how an internal failure becomes
// one.

#include "dadid_net/http_server.hpp"
#include "slm/api/error.hpp"
#include "slm/core/error.hpp"

namespace qx_slm::server {

// The server speaks the API's records by their own names.
using namespace qx_slm::api;

// An internal failure: logged once at error level, answered as the bare
// "internal server error" (its text never reaches the client).
ApiError internal_error(const Error& error);

// The error object with its status; nothing at all for a client that went away.
dadid::net::server::Response error_response(const ApiError& error);

}  // namespace qx_slm::server
