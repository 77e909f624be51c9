// The model server's routes through its whole frame (transport, CORS-less
// layer stack, request id, metrics, Host check, router, handler on the
// blocking pool, engine slot workers with fake engines that answer at once)
// against a raw Beast responder that answers every request with a canned
// copy of the frame's own answer (same status, headers that matter and body
// bytes), both on loopback in the same run. One client for both: 8
// keep-alive connections (16 in the "clients16" cases), 3 s per server per
// case. Reports requests/s, p50 and p99 per server, the frame's share of the
// raw throughput and the load average when the case ended.
//
// Cases: GET /health; GET /v1/models; a whole chat answer from a ~300-byte
// body; embeddings of 16 texts x 768 dimensions as floats (also with a
// permit per connection) and as base64; a
// 64-piece stream timed to its end (the last chunk after "data: [DONE]").
// At 16 clients: /health, /v1/models and chat, the last once with the
// default 4 inference permits and once with 16, which shows how much of the
// chat figure the permits hold back. A client keeps its connection while the
// server keeps it, and reconnects whenever the server closed it; each case
// reports how many answers closed their connection on either side.
//
// The raw responder's canned body costs it nothing to make, while the frame
// writes 16 x 768 floats as text for every embeddings answer. The float case
// therefore also drives a second raw responder that writes the same floats
// anew per answer with std::to_chars (rawfmt_*, frame_over_rawfmt_throughput;
// rawfmt_same_bytes says whether its body equals the frame's byte for byte).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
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
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "slm/server/router.hpp"
#include "slm/server/tests/fake_engines.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kOneClient = 8;
constexpr int kSixteenClients = 16;
constexpr std::uint64_t kDefaultPermits = 4;
constexpr auto kCaseTime = std::chrono::seconds(3);

// What the raw responder answers with.
struct Canned {
  std::string content_type;
  std::string body;
  bool chunked = false;
  // When set, each answer's body is made by this instead of copied.
  std::function<std::string()> make_body;
};

// ----------------------------------------------------------- raw responder
class RawSession : public std::enable_shared_from_this<RawSession> {
 public:
  RawSession(tcp::socket s, std::shared_ptr<const Canned> canned) : stream_(std::move(s)), canned_(std::move(canned)) {}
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
    res_.set(http::field::content_type, canned_->content_type);
    res_.body() = canned_->make_body ? canned_->make_body() : canned_->body;
    if (canned_->chunked) {
      res_.chunked(true);
    } else {
      res_.prepare_payload();
    }
    res_.keep_alive(true);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->read();
    });
  }
  beast::tcp_stream stream_;
  std::shared_ptr<const Canned> canned_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class RawServer {
 public:
  explicit RawServer(Canned canned)
      : canned_(std::make_shared<const Canned>(std::move(canned))),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
      if (!ec) std::make_shared<RawSession>(std::move(s), canned_)->start();
      accept();
    });
  }
  std::shared_ptr<const Canned> canned_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// ----------------------------------------------------------- frame server
// The model server's router over the transport with the options `serve`
// uses, engines loaded: a chat engine that answers 64 pieces at once and an
// embedding engine of 768 dimensions.
class FrameServer {
 public:
  explicit FrameServer(std::uint64_t permits) {
    namespace qs = qx_slm::server;
    qs::AppState state("qwen3-0.6b", permits, {});
    qx_slm::testing::ChatScript script;
    script.pieces.assign(64, "tok ");
    state.set_ready(std::make_unique<qx_slm::testing::FakeChatEngine>(script, /*record=*/false),
                    std::make_unique<qx_slm::testing::FakeEmbeddingEngine>(768, /*record=*/false, /*memo=*/true));
    auto router = std::make_shared<qs::Router>(qs::RouterConfig{state, std::nullopt, "127.0.0.1"}, qs::route_table());
    dadid::net::server::ServerOptions options;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    options.io_threads = cores;
    options.handler_threads = std::max<std::size_t>(4, cores);
    options.streams_finish_on_stop = true;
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
struct Answer {
  std::string head;
  std::string body;  // de-chunked
  bool close = false;
};

// One blocking connection that reconnects when the server closed it: a
// request, then the head and a body by length or by chunks.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { connect(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Answers after which the server closed the connection.
  std::size_t closed() const { return closed_; }

  // A kept connection the server closed without saying so (before any of
  // the answer came) counts as closed and is retried once on a new one.
  Answer exchange(const std::string& request) {
    if (fd_ < 0) connect();
    const bool reused = used_;
    used_ = true;
    try {
      return exchange_once(request);
    } catch (const Dropped&) {
      if (!reused) throw std::runtime_error("a new connection was dropped");
      ++closed_;
      ::close(fd_);
      fd_ = -1;
      in_.clear();
      connect();
      used_ = true;
      return exchange_once(request);
    }
  }

 private:
  struct Dropped : std::runtime_error {
    Dropped() : std::runtime_error("dropped") {}
  };

  Answer exchange_once(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw Dropped();
    }
    if (in_.empty() && !fill_some()) throw Dropped();
    Answer a;
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    a.head = in_.substr(0, head_end + 4);
    in_.erase(0, head_end + 4);
    if (a.head.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("status: " + a.head.substr(0, 40));
    std::string lower = a.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.close = lower.find("connection: close") != std::string::npos;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos) fill();
        const std::size_t size = std::stoul(in_.substr(0, eol), nullptr, 16);
        while (in_.size() < eol + 2 + size + 2) fill();
        a.body.append(in_, eol + 2, size);
        in_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      const auto cl = lower.find("content-length: ");
      if (cl == std::string::npos) throw std::runtime_error("no length");
      const std::size_t len = std::stoul(lower.substr(cl + 16));
      while (in_.size() < len) fill();
      a.body = in_.substr(0, len);
      in_.erase(0, len);
    }
    if (a.close) {
      ++closed_;
      ::close(fd_);
      fd_ = -1;
      used_ = false;
      in_.clear();
    }
    return a;
  }

  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void fill() {
    if (!fill_some()) throw std::runtime_error("recv");
  }
  bool fill_some() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::uint16_t port_;
  int fd_ = -1;
  bool used_ = false;  // an answer came on this connection
  std::string in_;
  std::size_t closed_ = 0;
};

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t closed = 0;  // answers that closed their connection
};

// `connections` connections send `request` back to back for 3 s.
Figures drive(std::uint16_t port, const std::string& request, int connections) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
  std::atomic<std::size_t> closed{0};
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kCaseTime;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        Client client(port);
        while (std::chrono::steady_clock::now() < until) {
          const auto t0 = std::chrono::steady_clock::now();
          client.exchange(request);
          lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        closed += client.closed();
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("a connection failed");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  f.closed = closed.load();
  return f;
}

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kChatBody =
    R"({"model":"qwen3-0.6b","messages":[{"role":"system","content":"You are a terse assistant that answers )"
    R"(in one short sentence."},{"role":"user","content":"Summarise what a write-ahead log is for, in plain )"
    R"(words, for a developer who has never used one."}],"temperature":0.2,"max_tokens":64})";

std::string embeddings_body(std::string_view format) {
  std::string texts;
  for (int i = 0; i < 16; ++i) {
    if (i > 0) texts += ",";
    texts += "\"a short text to embed, number " + std::to_string(i) + "\"";
  }
  return R"({"model":"nomic-embed-text-document","encoding_format":")" + std::string(format) + R"(","input":[)" +
         texts + "]}";
}

// An answer's text split around its float arrays ("embedding":[...]), so
// that a raw responder can write the floats anew for every answer, as the
// frame does, with std::to_chars' shortest form (the plain floor of float
// text; its bytes may differ from the frame's in the exponent's layout).
struct FloatText {
  std::vector<std::string> text;  // text[i] comes before floats[i]; the last after all
  std::vector<std::vector<float>> floats;
  std::size_t size_hint = 0;

  explicit FloatText(const std::string& body) {
    static constexpr std::string_view kKey = "\"embedding\":[";
    std::size_t at = 0;
    for (;;) {
      auto k = body.find(kKey, at);
      if (k == std::string::npos) break;
      k += kKey.size();
      text.push_back(body.substr(at, k - at));
      const auto end = body.find(']', k);
      std::vector<float> v;
      for (std::size_t p = k; p < end;) {
        float f = 0;
        const auto [next, ec] = std::from_chars(body.data() + p, body.data() + end, f);
        if (ec != std::errc()) throw std::runtime_error("not a float list");
        v.push_back(f);
        p = static_cast<std::size_t>(next - body.data()) + 1;  // past the comma
      }
      floats.push_back(std::move(v));
      at = end;
    }
    text.push_back(body.substr(at));
    size_hint = body.size() + 64;
  }

  std::string write() const {
    std::string out;
    out.reserve(size_hint);
    char buf[32];
    for (std::size_t i = 0; i < floats.size(); ++i) {
      out += text[i];
      for (std::size_t j = 0; j < floats[i].size(); ++j) {
        if (j > 0) out.push_back(',');
        out.append(buf, std::to_chars(buf, buf + sizeof buf, floats[i][j]).ptr);
      }
    }
    out += text.back();
    return out;
  }
};

// The frame first answers once; the raw responder then serves that answer.
struct CaseShape {
  bool stream = false;
  int connections = kOneClient;
  std::uint64_t permits = kDefaultPermits;
  // Also drive a raw responder that writes the answer's floats anew for
  // each request (reported beside, as rawfmt_*).
  bool raw_formats_floats = false;
};

void run_case(benchmark::State& state, const std::string& request, CaseShape shape = {}) {
  const bool stream = shape.stream;
  FrameServer frame(shape.permits);
  Answer sample;
  {
    Client probe(frame.port());
    sample = probe.exchange(request);
  }
  Canned canned;
  canned.content_type = stream ? "text/event-stream" : "application/json";
  canned.body = sample.body;
  canned.chunked = stream;
  RawServer raw(canned);
  std::optional<RawServer> raw_fmt;
  std::string fmt_sample;
  if (shape.raw_formats_floats) {
    auto floats = std::make_shared<const FloatText>(sample.body);
    fmt_sample = floats->write();
    Canned formatting = canned;
    formatting.make_body = [floats] { return floats->write(); };
    raw_fmt.emplace(formatting);
  }
  Figures r, rf, f;
  for (auto _ : state) {
    r = drive(raw.port(), request, shape.connections);
    if (raw_fmt) rf = drive(raw_fmt->port(), request, shape.connections);
    f = drive(frame.port(), request, shape.connections);
  }
  if (raw_fmt) {
    state.counters["rawfmt_req_per_s"] = rf.rps;
    state.counters["rawfmt_p50_us"] = rf.p50_us;
    state.counters["frame_over_rawfmt_throughput"] = f.rps / rf.rps;
    state.counters["rawfmt_same_bytes"] = fmt_sample == sample.body ? 1 : 0;
    state.counters["rawfmt_body_bytes"] = static_cast<double>(fmt_sample.size());
  }
  state.counters["body_bytes"] = static_cast<double>(sample.body.size());
  state.counters["raw_req_per_s"] = r.rps;
  state.counters["raw_p50_us"] = r.p50_us;
  state.counters["raw_p99_us"] = r.p99_us;
  state.counters["frame_req_per_s"] = f.rps;
  state.counters["frame_p50_us"] = f.p50_us;
  state.counters["frame_p99_us"] = f.p99_us;
  state.counters["frame_over_raw_throughput"] = f.rps / r.rps;
  state.counters["raw_closed"] = static_cast<double>(r.closed);
  state.counters["frame_closed"] = static_cast<double>(f.closed);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kModels = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void BM_Health(benchmark::State& state) { run_case(state, kHealth); }
void BM_Models(benchmark::State& state) { run_case(state, kModels); }
void BM_Chat(benchmark::State& state) { run_case(state, post("/v1/chat/completions", kChatBody)); }
void BM_EmbeddingsFloat(benchmark::State& state) {
  run_case(state, post("/v1/embeddings", embeddings_body("float")), CaseShape{.raw_formats_floats = true});
}
// With a permit per connection: the default 4 permits are held while the
// answer's text is written, which is most of a float answer's time.
void BM_EmbeddingsFloat_permits8(benchmark::State& state) {
  run_case(state, post("/v1/embeddings", embeddings_body("float")),
           CaseShape{.permits = kOneClient, .raw_formats_floats = true});
}
void BM_EmbeddingsBase64(benchmark::State& state) {
  run_case(state, post("/v1/embeddings", embeddings_body("base64")));
}
void BM_Stream64(benchmark::State& state) {
  std::string body = kChatBody;
  body.insert(1, R"("stream":true,)");
  run_case(state, post("/v1/chat/completions", body), CaseShape{.stream = true});
}
void BM_Health_clients16(benchmark::State& state) {
  run_case(state, kHealth, CaseShape{.connections = kSixteenClients});
}
void BM_Models_clients16(benchmark::State& state) {
  run_case(state, kModels, CaseShape{.connections = kSixteenClients});
}
void BM_Chat_clients16(benchmark::State& state) {
  run_case(state, post("/v1/chat/completions", kChatBody), CaseShape{.connections = kSixteenClients});
}
void BM_Chat_clients16_permits16(benchmark::State& state) {
  run_case(state, post("/v1/chat/completions", kChatBody),
           CaseShape{.connections = kSixteenClients, .permits = kSixteenClients});
}

BENCHMARK(BM_Health)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Models)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbeddingsFloat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbeddingsFloat_permits8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbeddingsBase64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Health_clients16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Models_clients16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chat_clients16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chat_clients16_permits16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
