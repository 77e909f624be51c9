// GET /health through the model server's whole frame (transport, CORS-less
// layer stack, request id, metrics, Host check, router, handler on the
// blocking pool) against a raw Beast responder with a canned answer, both on
// loopback in the same run, each driven by 8 keep-alive connections.
// Reports requests/s, p50 and p99 per server and the frame's share of the
// raw throughput.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "slm/server/router.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 2000;

// ----------------------------------------------------------- raw responder
class RawSession : public std::enable_shared_from_this<RawSession> {
 public:
  explicit RawSession(tcp::socket s) : stream_(std::move(s)) {}
  void start() { read(); }

 private:
  void read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->write();
    });
  }
  void write() {
    res_ = {};
    res_.version(11);
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "application/json");
    res_.body() = R"({"status":"ok"})";
    res_.prepare_payload();
    res_.keep_alive(true);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class RawServer {
 public:
  RawServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RawServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<RawSession>(std::move(s))->start();
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// ----------------------------------------------------------- frame server
class FrameServer {
 public:
  FrameServer() {
    namespace qs = qx_slm::server;
    auto router = std::make_shared<qs::Router>(qs::RouterConfig{qs::AppState("qwen3-0.6b", 4, {}), std::nullopt, "127.0.0.1"},
                                               qs::route_table());
    dadid::net::server::ServerOptions options;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    options.io_threads = cores;
    options.handler_threads = std::max<std::size_t>(4, cores);
    server_ = std::move(*dadid::net::server::HttpServer::bind("127.0.0.1:0", router, options));
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~FrameServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<dadid::net::server::HttpServer> server_;
  std::thread thread_;
};

// ----------------------------------------------------------- the client
// One blocking keep-alive connection: a request, then the head and a body of
// the announced length.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  void get_health() {
    static constexpr std::string_view kReq = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, kReq.data(), kReq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kReq.size())) {
      throw std::runtime_error("send");
    }
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    const auto cl = in_.find("ontent-Length: ") != std::string::npos ? in_.find("ontent-Length: ") : in_.find("ontent-length: ");
    if (cl == std::string::npos || cl > head_end) throw std::runtime_error("no length");
    const std::size_t len = std::stoul(in_.substr(cl + 15));
    while (in_.size() < head_end + 4 + len) fill();
    if (in_.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("status");
    in_.erase(0, head_end + 4 + len);
  }

 private:
  void fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    in_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string in_;
};

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures drive(std::uint16_t port) {
  std::vector<std::vector<double>> lat(kConnections);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      lat[c].reserve(kRequestsPerConnection);
      for (int i = 0; i < kRequestsPerConnection; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        client.get_health();
        lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  return f;
}

// Both servers in one run, alternating, so the ratio sees the same machine
// load.
void BM_HealthFrameVsRaw(benchmark::State& state) {
  RawServer raw;
  FrameServer frame;
  Figures r_sum, f_sum;
  int rounds = 0;
  for (auto _ : state) {
    const auto r = drive(raw.port());
    const auto f = drive(frame.port());
    r_sum.rps += r.rps;
    r_sum.p50_us += r.p50_us;
    r_sum.p99_us += r.p99_us;
    f_sum.rps += f.rps;
    f_sum.p50_us += f.p50_us;
    f_sum.p99_us += f.p99_us;
    ++rounds;
  }
  state.counters["raw_req_per_s"] = r_sum.rps / rounds;
  state.counters["raw_p50_us"] = r_sum.p50_us / rounds;
  state.counters["raw_p99_us"] = r_sum.p99_us / rounds;
  state.counters["frame_req_per_s"] = f_sum.rps / rounds;
  state.counters["frame_p50_us"] = f_sum.p50_us / rounds;
  state.counters["frame_p99_us"] = f_sum.p99_us / rounds;
  state.counters["frame_over_raw_throughput"] = f_sum.rps / r_sum.rps;
}
BENCHMARK(BM_HealthFrameVsRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
