#include "daemon/http/server.hpp"

#include "dadid_net/free_memory.hpp"

namespace dadid::daemon::http {

Result<Server> Server::bind(std::string_view bind_addr, std::shared_ptr<const Router> router) {
  net::server::ServerOptions options;
  // Each network thread sleeps in its own poll and wakes for whatever is
  // ready on its connections: with fewer of them, each wake-up finds more
  // requests ready at once. Two halved the network threads' context
  // switches per intake event against four, with no loss of rate under
  // load; one cut them further but left a single thread to parse every
  // event, which fell behind on a busy machine.
  options.io_threads = 2;
  // Hooks block on their answers: with a thread per waiting request, a slow
  // request never holds the quick ones up. (Session events and prompts take
  // none: they are answered once committed, without a thread waiting.)
  options.handler_threads = 64;
  // The /stream clients on a thread of their own: until a client that reads
  // nothing has filled its socket, every event is sent to it, and on the
  // network threads those sends kept the intake's requests waiting.
  options.feed_threads = 1;
  // A burst of reads (or of connections that never finish their head) frees
  // what it held, but the allocator keeps the freed pages for a while. Given
  // back once the server is quiet, never while requests run.
  options.on_quiet = [] { net::give_back_free_memory(); };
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
