#include "daemon/http/server.hpp"

namespace dadid::daemon::http {

Result<Server> Server::bind(std::string_view bind_addr, std::shared_ptr<const Router> router) {
  net::server::ServerOptions options;
  options.io_threads = 4;
  // Hooks block on their answers: with a thread per waiting request, a slow
  // prompt never holds the quick events up, and more appends can share each
  // group commit of the intake writer.
  options.handler_threads = 64;
  auto bound = net::server::HttpServer::bind(bind_addr, std::move(router), options);
  if (!bound) return fail(DaemonError::http("bind " + std::string(bind_addr) + ": " + bound.error()));
  return Server(std::move(*bound));
}

void Server::serve(const ShutdownReceiver& shutdown) {
  auto server = server_;
  const auto on_stop = shutdown.on_shutdown([server] { server->stop(); });
  server_->serve();
}

}  // namespace dadid::daemon::http
