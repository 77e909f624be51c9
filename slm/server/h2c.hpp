#pragma once

// HTTP/2 over cleartext with prior knowledge, for the model server only: the
// same service (layers, routes, handlers) answers each stream as it would an
// HTTP/1.1 request.

#include <atomic>
#include <string>

#include "dadid_net/http_server.hpp"

namespace qx_slm::server {

// Serves one connection that opened with the HTTP/2 preface (see
// `dadid::net::server::Http2Connection`). Streams are answered one at a
// time, in the order their requests complete.
void serve_http2_connection(int fd, std::string received, const dadid::net::server::Service& service,
                            const std::atomic<bool>& stopping);

}  // namespace qx_slm::server
