// The listener and its threads: binding, accepting under the connection
// cap, dealing connections round the network threads, the quiet-spell hook,
// and the stop, which reaches every open connection. What happens on a
// connection is in connection*.cpp.

#include "connection.hpp"
#include "server_impl.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace dadid::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept back from the connection cap for the program's own files
// (database, logs, spool) and its outbound connections.
constexpr std::size_t kAcceptorReservedDescriptors = 128;

std::size_t acceptor_default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > kAcceptorReservedDescriptors + 16 ? soft - kAcceptorReservedDescriptors : 16;
}

// The environment may shorten the transport's limits (for tests, or an
// operator who wants them tighter).
void acceptor_apply_environment(ServerOptions& options) {
  const auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const auto n = std::strtoull(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n == 0) return std::nullopt;
    return n;
  };
  if (auto n = number("DADID_HTTP_HEAD_TIMEOUT_MS")) options.head_timeout = std::chrono::milliseconds(*n);
  if (auto n = number("DADID_HTTP_IDLE_TIMEOUT_MS")) options.idle_timeout = std::chrono::milliseconds(*n);
  if (auto n = number("DADID_HTTP_MAX_CONNECTIONS")) options.max_connections = static_cast<std::size_t>(*n);
  if (options.max_connections == 0) options.max_connections = acceptor_default_connection_cap();
}

}  // namespace

void HttpServer::Impl::forget_expired() {
  connections.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
}

// Checks every `quiet_after`: a whole period with nothing opened, closed or
// begun, and no handler running, calls the hook once for that spell.
void HttpServer::Impl::watch_quiet() {
  quiet_timer->expires_after(options.quiet_after);
  quiet_timer->async_wait([this](beast::error_code ec) {
    if (ec || stopping.load()) return;
    const std::uint64_t now = activity.load(std::memory_order_relaxed);
    if (now == quiet_seen && now != quiet_done && running.load(std::memory_order_relaxed) == 0) {
      quiet_done = now;
      {
        // A closed connection's storage (allocated with its count block)
        // stays until its entry here goes, otherwise only at the next
        // accept: after a burst, megabytes of them.
        std::lock_guard lock(mu);
        forget_expired();
      }
      try {
        options.on_quiet();
      } catch (const std::exception& e) {
        spdlog::warn("http: quiet hook failed: {}", e.what());
      }
    }
    quiet_seen = now;
    watch_quiet();
  });
}

void HttpServer::Impl::accept() {
  auto& ctx = context_for_next();
  acceptor->async_accept(asio::make_strand(ctx), [this, &ctx](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor->is_open() || stopping.load()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors: trying again at once would spin. The
        // connections waiting in the backlog stay there meanwhile.
        if (!refusing) {
          refusing = true;
          spdlog::warn("http: cannot accept connections ({}); open connections={}", ec.message(),
                       open_connections.load());
        }
        accept_retry.emplace(ioc);
        accept_retry->expires_after(std::chrono::milliseconds(100));
        accept_retry->async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec && !stopping.load()) accept();
        });
        return;
      }
      return accept();
    }
    if (stopping.load()) return;
    const std::size_t open = open_connections.load();
    if (open >= options.max_connections) {
      // Past the cap the client gets a short answer and the connection
      // closes; the descriptor is never held.
      if (!refusing) {
        refusing = true;
        spdlog::warn("http: connection limit reached ({} open); refusing new connections until some close",
                     options.max_connections);
      }
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      [[maybe_unused]] const auto sent =
          ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      beast::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    if (refusing && open < options.max_connections - options.max_connections / 10) {
      refusing = false;
      spdlog::info("http: accepting connections again ({} open)", open);
    }
    // A streamed body goes out in many small writes; with Nagle's delay each
    // waits for the client's delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      auto conn = std::make_shared<Connection>(*this, ctx, std::move(socket));
      {
        std::lock_guard lock(mu);
        forget_expired();
        connections.push_back(conn);
      }
      conn->start();
    } catch (const std::exception&) {
      // Out of memory for one more connection: it closes with its socket.
    }
    accept();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  std::vector<Impl::Worker> producers;
  {
    std::lock_guard lock(impl_->mu);
    producers.swap(impl_->producers);
  }
  for (auto& w : producers) {
    if (w.thread.joinable()) w.thread.join();
  }
  impl_->pool.join();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view address,
                                                                          std::shared_ptr<const Service> service,
                                                                          ServerOptions options) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::unexpected("invalid socket address syntax");
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  acceptor_apply_environment(options);
  auto impl = std::make_unique<Impl>(std::move(service), options);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());
  if (results.empty()) return std::unexpected("could not resolve to any address");
  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor acc(impl->ioc);
    acc.open(entry.endpoint().protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(entry.endpoint(), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    impl->local = acc.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    impl->acceptor.emplace(std::move(acc));
    const std::size_t threads = impl->options.io_threads == 0 ? 1 : impl->options.io_threads;
    for (std::size_t i = 1; i < threads; ++i) {
      impl->more.push_back(std::make_unique<asio::io_context>(1));
      impl->keep_running.push_back(asio::make_work_guard(*impl->more.back()));
    }
    for (std::size_t i = 0; i < impl->options.feed_threads; ++i) {
      impl->feeds.push_back(std::make_unique<asio::io_context>(1));
      impl->keep_running.push_back(asio::make_work_guard(*impl->feeds.back()));
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  return std::unexpected(last_error);
}

std::string HttpServer::local_address() const {
  const auto addr = impl_->local.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(impl_->local.port());
  return addr.to_string() + ":" + std::to_string(impl_->local.port());
}

std::uint16_t HttpServer::port() const { return impl_->local.port(); }

namespace {

// A handler that throws has its connection dropped (the connection's last
// owner goes with the handler), never the process; the loop runs on.
void acceptor_run_guarded(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("http: a connection failed: {}", e.what());
    }
  }
}

}  // namespace

void HttpServer::serve() {
  if (!impl_->stopping.load()) {
    asio::post(impl_->ioc, [this] {
      if (impl_->stopping.load()) return;
      impl_->accept();
      if (impl_->options.on_quiet) {
        impl_->quiet_timer.emplace(impl_->ioc);
        impl_->watch_quiet();
      }
    });
  }
  std::vector<std::thread> extra;
  for (auto& ctx : impl_->more) {
    extra.emplace_back([&ctx] {
      name_thread_once("http-io");
      acceptor_run_guarded(*ctx);
    });
  }
  for (auto& ctx : impl_->feeds) {
    extra.emplace_back([&ctx] {
      name_thread_once("http-feed");
      acceptor_run_guarded(*ctx);
    });
  }
  acceptor_run_guarded(impl_->ioc);
  for (auto& t : extra) t.join();
  std::vector<Impl::Worker> producers;
  {
    std::lock_guard lock(impl_->mu);
    producers.swap(impl_->producers);
  }
  for (auto& w : producers) w.thread.join();
}

void HttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    if (impl_->quiet_timer) impl_->quiet_timer->cancel();
  });
  std::lock_guard lock(impl_->mu);
  impl_->keep_running.clear();
  for (auto& w : impl_->connections) {
    if (auto c = w.lock()) c->stop();
  }
}

}  // namespace dadid::net::server
