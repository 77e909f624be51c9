#pragma once

// The daemon's HTTP server: the router served over plain HTTP/1.1 on the
// configured loopback address, stopping gracefully when the shutdown signal
// turns true (or its sender is gone).

#include <memory>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/http/router.hpp"

namespace dadid::daemon::http {

class Server {
 public:
  // Binds `bind_addr`; a failure is the http error "bind {bind_addr}: {cause}".
  static Result<Server> bind(std::string_view bind_addr, std::shared_ptr<const Router> router);

  std::string local_address() const { return server_->local_address(); }
  std::uint16_t port() const { return server_->port(); }

  // Serves until the signal says stop; returns once every connection ended.
  // Streams are told to end, so the stop never waits on them.
  void serve(const ShutdownReceiver& shutdown);
  void stop() { server_->stop(); }

 private:
  explicit Server(std::unique_ptr<net::server::HttpServer> server) : server_(std::move(server)) {}
  std::shared_ptr<net::server::HttpServer> server_;
};

}  // namespace dadid::daemon::http
