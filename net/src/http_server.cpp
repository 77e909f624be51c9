#include "dadid_net/http_server.hpp"

#include "handler_pool.hpp"
#include "request_reader.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace dadid::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using reader::iequals;

const std::string* find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

}  // namespace

// The types of Connection's members. The public header names Connection, so
// they may not have internal linkage where this file is compiled into a batch
// with others (GCC's -Wsubobject-linkage).
namespace connection_parts {

// A body that takes whatever arrives and keeps none of it: bodies sent to
// routes that read none are drained without buffering.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// A body kept up to a limit: past it the rest is drained unkept and the
// body counts as none.
struct CappedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = 0;
    bool over = false;
  };
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.limit) body_.over = true;
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      if (!body_.over && body_.text.size() + n > body_.limit) {
        body_.over = true;
        std::string().swap(body_.text);
      }
      if (!body_.over) {
        const auto at = body_.text.size();
        body_.text.resize(at + n);
        asio::buffer_copy(asio::buffer(body_.text.data() + at, n), buffers);
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace connection_parts

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A look at a connected socket without blocking and without taking any
// byte: EOF or an error means the client is gone; bytes waiting (a
// pipelined request) mean it is still there.
bool peer_gone(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & (POLLIN | POLLHUP)) == 0) return false;
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Names the calling thread once, for ps, top and per-thread figures in /proc
// (at most 15 bytes there). Asio starts its threads unnamed.
void name_thread_once(const char* name) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

namespace connection_parts {

// Counts a connection while it lives.
class ConnectionCount {
 public:
  ConnectionCount(std::atomic<std::size_t>& n, std::atomic<std::uint64_t>& activity) : n_(n), activity_(activity) {
    n_.fetch_add(1);
    activity_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionCount() {
    n_.fetch_sub(1);
    activity_.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& n_;
  std::atomic<std::uint64_t>& activity_;
};

}  // namespace connection_parts

using connection_parts::CappedBody;
using connection_parts::ConnectionCount;
using connection_parts::DiscardBody;

namespace {

// Descriptors kept back from the connection cap for the program's own files
// (database, logs, spool) and its outbound connections.
constexpr std::size_t kReservedDescriptors = 128;

std::size_t default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > kReservedDescriptors + 16 ? soft - kReservedDescriptors : 16;
}

// The environment may shorten the transport's limits (for tests, or an
// operator who wants them tighter).
void apply_environment(ServerOptions& options) {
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
  if (options.max_connections == 0) options.max_connections = default_connection_cap();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const std::string* Request::header(std::string_view name) const { return find_field(headers, name); }

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

const std::string* Response::header(std::string_view name) const { return find_field(headers, name); }

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::abandon() {
  Response r;
  r.status = 0;
  r.abandoned = true;
  return r;
}

Response Response::later(std::function<void(Responder)> start) {
  Response r;
  r.later_start = std::move(start);
  return r;
}

struct Responder::State {
  std::function<void(Response)> send;
  std::atomic<bool> sent{false};
  ~State() {
    if (!sent.load()) send(Response::empty(500));
  }
};

Responder::Responder(std::function<void(Response)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::operator()(Response r) const {
  if (state_->sent.exchange(true)) return;
  state_->send(std::move(r));
}

Response await_answer(Response r) {
  if (!r.later_start) return r;
  auto start = std::move(r.later_start);
  std::promise<Response> answer;
  auto future = answer.get_future();
  auto slot = std::make_shared<std::promise<Response>>(std::move(answer));
  try {
    start(Responder([slot](Response got) { slot->set_value(std::move(got)); }));
  } catch (const std::exception&) {
    return Response::empty(500);
  }
  return future.get();
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------- the server

class Connection;

struct HttpServer::Impl {
  Impl(std::shared_ptr<const Service> svc, ServerOptions opts)
      : service(std::move(svc)), options(opts), pool(opts.handler_threads, "http-handler") {}

  std::shared_ptr<const Service> service;
  ServerOptions options;
  // One context per network thread, each with its own poll set: a shared
  // one handed every ready socket from the polling thread to another, and
  // each such hand-off woke a sleeping thread. A connection stays on the
  // context it was accepted on. The first one also holds the acceptor.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> more;
  // Keep the other contexts running while they have no connection; let go
  // at the stop, so each ends once its connections have.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::atomic<std::size_t> next_context{0};
  // The feed threads' contexts (ServerOptions::feed_threads), kept running
  // the same way.
  std::vector<std::unique_ptr<asio::io_context>> feeds;
  std::atomic<std::size_t> next_feed{0};
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint local;
  HandlerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open_connections{0};
  // Bumped by every connection opened or closed and every request handed
  // to the pool; with `running` (handlers in progress) it tells when the
  // server has been quiet (ServerOptions::on_quiet).
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::size_t> running{0};
  std::optional<asio::steady_timer> quiet_timer;
  std::uint64_t quiet_seen = 0;
  std::uint64_t quiet_done = 0;
  void watch_quiet();
  // Set while new connections are refused (at the cap, or out of
  // descriptors), so the refusal is logged once per spell.
  bool refusing = false;
  std::optional<asio::steady_timer> accept_retry;

  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;
  // Threads of streams and HTTP/2 connections; `done` turns true as one
  // ends.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> producers;

  // Starts `body` on a thread of its own; the caller holds `mu`. Threads
  // that have ended are joined first, so a long-running server keeps none
  // for the streams it served before.
  template <class F>
  void spawn_locked(F body) {
    std::erase_if(producers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    producers.push_back(Worker{std::thread([this, body = std::move(body), done]() mutable {
                                 name_thread_once("http-stream");
                                 body();
                                 done->store(true);
                                 // Joined from a network thread at once, not
                                 // when the next thread starts.
                                 asio::post(ioc, [this] { reap(); });
                               }),
                               done});
  }

  void reap() {
    std::lock_guard lock(mu);
    std::erase_if(producers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  void accept();
  void forget_expired();
  asio::io_context& context_for_next() {
    const std::size_t i = next_context.fetch_add(1, std::memory_order_relaxed) % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }
  asio::io_context* context_for_feed() {
    if (feeds.empty()) return nullptr;
    return feeds[next_feed.fetch_add(1, std::memory_order_relaxed) % feeds.size()].get();
  }
};

// One client connection; every step runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, asio::io_context& ioc, tcp::socket socket)
      : server_(server), ioc_(&ioc), stream_(std::in_place, std::move(socket)), counted_(server.open_connections, server.activity) {}

  void start() {
    asio::dispatch(stream_->get_executor(), [self = shared_from_this()] { self->sniff(); });
  }

  // Posted by stop(): an idle connection closes now, a busy one after its
  // answer. A stream's producer sees the stop at its next step and ends the
  // body; one stuck writing to a client that reads nothing is cut off after
  // a grace period, so the stop never waits on a stream.
  void stop() {
    asio::dispatch(stream_->get_executor(), [self = shared_from_this()] {
      if (self->idle_) return self->close();
      if (!self->streaming_ || self->server_.options.streams_finish_on_stop) return;
      self->pump();  // a source sees the stop and ends its body
      self->grace_.emplace(self->stream_->get_executor());
      self->grace_->expires_after(std::chrono::seconds(2));
      self->grace_->async_wait([self](beast::error_code ec) {
        if (!ec) self->close();
      });
    });
  }

 private:
  // -------- reading
  static constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  // The first bytes of a connection: an HTTP/2 prior-knowledge preface goes
  // to the HTTP/2 handler; anything else is HTTP/1.1 (the bytes stay in the
  // buffer for the head parser).
  void sniff() {
    if (server_.stopping.load()) return close();
    idle_ = true;
    const auto data = buffer_.data();
    const std::string_view have(static_cast<const char*>(data.data()), data.size());
    const auto n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) return read_head();
    if (have.size() >= kHttp2Preface.size()) return take_over_http2(std::string(have));
    if (have.empty()) stream_->expires_after(server_.options.head_timeout);
    stream_->async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t got) {
      if (ec) return self->close();
      self->buffer_.commit(got);
      self->sniff();
    });
  }

  void take_over_http2(std::string received) {
    idle_ = false;
    stream_->expires_never();
    if (!server_.options.http2) {
      request_ = Request{};
      return write_plain(Response::text(505, "HTTP/2 is not supported by this server; use HTTP/1.1"), false, false);
    }
    beast::error_code ec;
    const int fd = stream_->socket().release(ec);
    if (ec) return close();
    std::lock_guard lock(server_.mu);
    server_.spawn_locked([&server = server_, fd, received = std::move(received)]() mutable {
      try {
        server.options.http2(fd, std::move(received), *server.service, server.stopping);
      } catch (const std::exception&) {
      }
    });
  }

  // The first request of a connection has the head time from the start; a
  // later one may idle first, and gets the head time from its first byte.
  void read_head() {
    if (server_.stopping.load()) return close();
    idle_ = true;
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    // The head is read without a limit (checked once admitted). Beast 1.74
    // compares a declared length against an empty limit as exceeding it, so
    // "no limit" is the largest one.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_timer_armed_ = buffer_.size() > 0 || !served_one_;
    stream_->expires_after(head_timer_armed_ ? server_.options.head_timeout : server_.options.idle_timeout);
    parse_head();
  }

  // Parses what is buffered; reads more while the head is incomplete.
  void parse_head() {
    const auto step = reader::parse_head(*head_, buffer_, server_.options.max_header_bytes);
    if (!step.done && step.status != 0) return refuse_head(step.status);
    if (step.done) {
      head_bytes_ = step.head_bytes;
      return on_head(step.status);
    }
    stream_->async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t got) {
      if (ec) return self->close();
      if (!self->head_timer_armed_) {
        self->head_timer_armed_ = true;
        self->stream_->expires_after(self->server_.options.head_timeout);
      }
      self->buffer_.commit(got);
      self->parse_head();
    });
  }

  // A head we cannot parse gets a bare refusal and the connection ends.
  void refuse_head(int status) {
    idle_ = false;
    stream_->expires_never();
    request_ = Request{};
    unread_body_ = true;
    write_plain(Response::empty(status), false, false);
  }

  void on_head(int refusal) {
    idle_ = false;
    served_one_ = true;
    stream_->expires_never();
    auto& msg = head_->get();
    request_ = Request{};
    const bool has_body = !head_->is_done();
    if (refusal != 0) {
      unread_body_ = has_body;
      return write_plain(Response::empty(refusal), false, false);
    }
    request_.method = std::string(msg.method_string());
    request_.target = reader::origin_form(reader::sv(msg.target()));
    const auto q = request_.target.find('?');
    request_.path = request_.target.substr(0, q);
    if (q != std::string::npos) {
      request_.has_query = true;
      request_.query = request_.target.substr(q + 1);
    }
    for (const auto& f : msg) request_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    const bool expect_continue = [&] {
      const auto* e = request_.header("expect");
      return e && iequals(*e, "100-continue");
    }();

    Admission adm;
    try {
      adm = server_.service->admit(request_);
    } catch (const std::exception&) {
      adm = Admission::respond(Response::empty(500));
    }
    if (adm.answer) {
      // The body stays unread, so the connection cannot be reused.
      unread_body_ = has_body;
      return write_response(std::move(*adm.answer), keep_alive_ && !has_body);
    }
    run_ = std::move(adm.run);
    quick_ = std::move(adm.quick);
    if (!has_body) return dispatch_handler();
    if (adm.body_limit && adm.over_limit_is_no_body) {
      capped_parser_.emplace(std::move(*head_));
      capped_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      capped_parser_->get().body().limit = *adm.body_limit;
      auto read = [self = shared_from_this()] {
        self->read_body(self->capped_parser_, [self](beast::error_code ec) { self->on_capped_body(ec); });
      };
      if (expect_continue) return send_continue(read);
      return read();
    }
    if (adm.body_limit) {
      // A declared length is checked here: the head was parsed without a
      // limit, and only chunked bodies are counted while they arrive.
      if (reader::declared_over(*head_, *adm.body_limit)) return too_large();
      body_parser_.emplace(std::move(*head_));
      body_parser_->body_limit(*adm.body_limit);
      auto read = [self = shared_from_this()] {
        self->read_body(self->body_parser_, [self](beast::error_code ec) { self->on_body(ec); });
      };
      if (expect_continue) return send_continue(read);
      return read();
    }
    discard_parser_.emplace(std::move(*head_));
    discard_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto drain = [self = shared_from_this()] {
      self->read_body(self->discard_parser_, [self](beast::error_code ec) {
        self->discard_parser_.reset();
        if (ec) return self->body_failed(ec);
        self->dispatch_handler();
      });
    };
    if (expect_continue) return send_continue(drain);
    drain();
  }

  template <class Next>
  void send_continue(Next next) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(*stream_, *res, [self = shared_from_this(), res, next](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      next();
    });
  }

  void too_large() {
    body_parser_.reset();
    unread_body_ = true;
    Response r;
    try {
      r = server_.service->body_too_large(request_);
    } catch (const std::exception&) {
      r = Response::empty(413);
    }
    write_response(std::move(r), false);
  }

  // Reads the body into `parser`, then calls `done`. A small body usually
  // came in with the head: what is already here is parsed before waiting on
  // the socket for the rest. Only chunk-size lines and the trailer stay
  // buffered unparsed; they share the head's limit.
  template <class Parser, class Done>
  void read_body(std::optional<Parser>& parser, Done done) {
    const auto ec = reader::parse_body(*parser, buffer_, head_bytes_, server_.options.max_header_bytes);
    if (ec || parser->is_done()) return done(ec);
    stream_->expires_after(server_.options.head_timeout);
    stream_->async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this(), &parser, done](beast::error_code ec, std::size_t got) {
                              self->stream_->expires_never();
                              if (ec) return done(ec);
                              self->buffer_.commit(got);
                              self->read_body(parser, done);
                            });
  }

  // A body that failed to parse gets 400 (431 for an oversized trailer)
  // before the close; a connection that broke just closes.
  void body_failed(beast::error_code ec) {
    const int status = reader::body_failure_status(ec);
    if (status == 0) return close();
    unread_body_ = true;
    write_plain(Response::empty(status), false, false);
  }

  void on_capped_body(beast::error_code ec) {
    if (ec) {
      capped_parser_.reset();
      return body_failed(ec);
    }
    auto& body = capped_parser_->get().body();
    if (!body.over) request_.body = std::move(body.text);
    capped_parser_.reset();
    dispatch_handler();
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
      body_parser_.reset();
      return body_failed(ec);
    }
    request_.body = std::move(body_parser_->get().body());
    body_parser_.reset();
    dispatch_handler();
  }

  // -------- running the handler on the blocking pool
  void dispatch_handler() {
    auto work = asio::make_work_guard(*ioc_);
    if (auto quick = std::exchange(quick_, nullptr)) {
      std::optional<Response> res;
      try {
        res = quick(request_);
      } catch (const std::exception&) {
        res = Response::empty(500);
      }
      if (res) return answer(std::move(*res), std::move(work));
    }
    // No read is pending while the handler runs, so the socket can be
    // probed from the handler's thread.
    request_.client_gone_probe = [fd = stream_->socket().native_handle()] { return peer_gone(fd); };
    server_.activity.fetch_add(1, std::memory_order_relaxed);
    server_.running.fetch_add(1, std::memory_order_relaxed);
    server_.pool.post([self = shared_from_this(), work = std::move(work)]() mutable {
      Response res;
      try {
        res = self->run_ ? self->run_(self->request_) : Response::empty(500);
      } catch (const std::exception&) {
        res = Response::empty(500);
      }
      self->request_.client_gone_probe = nullptr;
      self->answer(std::move(res), std::move(work));
      self->server_.running.fetch_sub(1, std::memory_order_relaxed);
    });
  }

  // Sends a handler's answer, or starts the one it put off.
  template <class Work>
  void answer(Response res, Work work) {
    auto guard = std::make_shared<Work>(std::move(work));
    auto send = [self = shared_from_this(), guard](Response r) {
      try {
        if (self->send_now(r, guard)) return;
      } catch (const std::exception&) {
        r = Response::empty(500);
      }
      asio::post(self->stream_->get_executor(), [self, guard, r = std::move(r)]() mutable {
        self->write_response(std::move(r), self->keep_alive_);
      });
    };
    if (!res.later_start) return send(std::move(res));
    auto start = std::move(res.later_start);
    Responder respond(send);
    try {
      start(respond);
    } catch (const std::exception&) {
      respond(Response::empty(500));
    }
  }

  // -------- writing
  // A plain answer goes straight out from the thread that has it, when the
  // socket takes it whole: nothing else uses the socket until the answer is
  // written (no read is pending), and a hop to the network thread first
  // would keep the client waiting behind whatever that thread is doing.
  // The next read is then started on the connection's strand. Anything
  // else (a stream, HEAD, a full socket buffer) goes the usual way.
  template <class Guard>
  bool send_now(Response& r, const Guard& guard) {
    if (r.abandoned || r.stream || r.source || r.later_start || request_.is_head()) return false;
    const bool again = keeps_going(keep_alive_);
    // On this thread's stack: only an answer the socket takes in part needs
    // them later, and then they move to the heap.
    http::response<http::string_body> msg = plain_message(r, again);
    // Gives the body back when the answer goes the usual way after all.
    const auto decline = [&] {
      r.body = std::move(msg.body());
      return false;
    };
    // The head is serialized; the body goes from where it is, unchanged.
    std::string head;
    try {
      head = head_bytes(msg);
    } catch (const std::exception&) {
      return decline();
    }
    const std::string& body = msg.body();
    std::array<iovec, 2> parts{iovec{head.data(), head.size()}, iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr out{};
    out.msg_iov = parts.data();
    out.msg_iovlen = body.empty() ? 1 : 2;
    const auto sent = ::sendmsg(stream_->socket().native_handle(), &out, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return decline();
    const std::size_t total = head.size() + body.size();
    if (sent >= 0 && static_cast<std::size_t>(sent) < total) {
      // The socket took only part: the rest follows from the strand.
      const auto done = static_cast<std::size_t>(sent);
      auto kept = std::make_shared<http::response<http::string_body>>(std::move(msg));
      auto kept_head = std::make_shared<std::string>(std::move(head));
      asio::post(stream_->get_executor(), [self = shared_from_this(), guard, msg = std::move(kept),
                                          head = std::move(kept_head), done, again] {
        const std::string& body = msg->body();
        const std::size_t in_head = std::min(done, head->size());
        const std::array<asio::const_buffer, 2> rest{
            asio::buffer(head->data() + in_head, head->size() - in_head),
            asio::buffer(body.data() + (done - in_head), body.size() - (done - in_head))};
        asio::async_write(*self->stream_, rest, [self, msg, head, again](beast::error_code ec, std::size_t) {
          self->after_write(ec, again);
        });
      });
      return true;
    }
    const beast::error_code result = sent < 0 ? beast::error_code(errno, beast::system_category()) : beast::error_code{};
    asio::post(stream_->get_executor(),
               [self = shared_from_this(), guard, result, again] { self->after_write(result, again); });
    return true;
  }

  // Whether the connection reads another request after this answer.
  bool keeps_going(bool keep_alive) const { return keep_alive && !server_.stopping.load(); }

  // A plain answer as a message; the body moves in.
  static http::response<http::string_body> plain_message(Response& r, bool again) {
    http::response<http::string_body> msg;
    msg.version(11);
    fill(msg, r);
    msg.body() = std::move(r.body);
    msg.prepare_payload();
    msg.keep_alive(again);
    return msg;
  }

  template <class Msg>
  static void fill(Msg& msg, const Response& r) {
    msg.result(static_cast<unsigned>(r.status));
    for (const auto& f : r.headers) msg.insert(f.name, f.value);
  }

  // A header the message cannot hold (a value past 64 KiB, a status past
  // 999) throws while the answer is built, before anything is written: the
  // client gets a bare 500 instead.
  void write_response(Response r, bool keep_alive) {
    try {
      write_response_unchecked(std::move(r), keep_alive);
    } catch (const std::exception&) {
      unread_body_ = false;
      write_plain(Response::empty(500), false, false);
    }
  }

  void write_response_unchecked(Response r, bool keep_alive) {
    if (r.abandoned) return close();
    const bool head = request_.is_head();
    const bool streamed = r.stream || r.source;
    if (streamed && !head) return start_stream(std::move(r), keep_alive);
    if (streamed) {
      // HEAD of a stream: the head a GET would get, then the connection ends.
      auto msg = std::make_shared<http::response<http::empty_body>>();
      msg->version(11);
      fill(*msg, r);
      msg->chunked(true);
      msg->keep_alive(false);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
      http::async_write_header(*stream_, *sr, [self = shared_from_this(), msg, sr](beast::error_code, std::size_t) {
        self->close();
      });
      return;
    }
    write_plain(std::move(r), keep_alive, head);
  }

  void write_plain(Response r, bool keep_alive, bool head) {
    const bool again = keeps_going(keep_alive);
    if (head) {
      auto msg = std::make_shared<http::response<http::empty_body>>();
      msg->version(11);
      fill(*msg, r);
      msg->content_length(r.body.size());
      msg->keep_alive(again);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
      http::async_write_header(*stream_, *sr,
                               [self = shared_from_this(), msg, sr, again](beast::error_code ec, std::size_t) {
                                 self->after_write(ec, again);
                               });
      return;
    }
    auto msg = std::make_shared<http::response<http::string_body>>(plain_message(r, again));
    http::async_write(*stream_, *msg, [self = shared_from_this(), msg, again](beast::error_code ec, std::size_t) {
      self->after_write(ec, again);
    });
  }

  void after_write(beast::error_code ec, bool again) {
    if (!ec && unread_body_) return linger_close();
    if (ec || !again) return close();
    read_head();
  }

  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the answer before the client reads it: stop sending, then
  // drain what the client still sends for a short while.
  void linger_close() {
    unread_body_ = false;
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_->expires_after(std::chrono::seconds(2));
    drain_some();
  }

  void drain_some() {
    buffer_.consume(buffer_.size());
    stream_->async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->drain_some();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
    release_source();
    if (outbox_) outbox_->fail();
  }

  // -------- streaming
  // What a producer has written and the network thread has not yet taken.
  // A write returns once its chunk is queued, and waits only while more
  // than `kGatherBytes` wait unsent: chunks written while a write is in
  // flight go out together in the next one, and none waits for more.
  struct Outbox {
    std::mutex mu;
    std::condition_variable room;
    std::string pending;
    bool writing = false;   // the network thread has a write in flight
    bool finished = false;  // the last chunk is queued
    bool broken = false;    // the connection is gone

    void fail() {
      {
        std::lock_guard lock(mu);
        broken = true;
      }
      room.notify_all();
    }
  };

  class Sink final : public ChunkSink {
   public:
    Sink(std::shared_ptr<Connection> conn, std::shared_ptr<Outbox> out) : conn_(std::move(conn)), out_(std::move(out)) {}
    bool write(std::string_view chunk) override {
      if (conn_->server_.stopping.load() && !conn_->server_.options.streams_finish_on_stop) return false;
      std::unique_lock lock(out_->mu);
      if (out_->broken) return false;
      if (chunk.empty()) return true;  // an empty chunk would end the body
      out_->room.wait(lock, [&] { return out_->broken || out_->pending.size() < kGatherBytes; });
      if (out_->broken) return false;
      append_chunk(out_->pending, chunk);
      if (out_->writing) return true;
      out_->writing = true;
      lock.unlock();
      asio::post(conn_->stream_->get_executor(), [conn = conn_] { conn->flush_outbox(); });
      return true;
    }
    bool stopping() const override { return conn_->server_.stopping.load(); }
    bool broken() const {
      std::lock_guard lock(out_->mu);
      return out_->broken;
    }

   private:
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<Outbox> out_;
  };

  // On the network thread, with `writing` set: writes everything queued,
  // then looks again; once the queue is empty the next write posts anew.
  void flush_outbox() {
    auto bytes = std::make_shared<std::string>();
    bool last = false;
    {
      std::lock_guard lock(outbox_->mu);
      bytes->swap(outbox_->pending);
      last = outbox_->finished;
      if (bytes->empty()) {
        outbox_->writing = false;
        return;
      }
    }
    outbox_->room.notify_all();
    write_some_of(bytes, 0, last);
  }

  // Writes `bytes` from `at` on; with a stall limit, each step that sends
  // nothing for that long closes the connection (the stream's timer does),
  // and the producer's writes fail.
  void write_some_of(std::shared_ptr<std::string> bytes, std::size_t at, bool last) {
    if (stall_limit_) stream_->expires_after(*stall_limit_);
    stream_->async_write_some(asio::buffer(bytes->data() + at, bytes->size() - at),
                             [self = shared_from_this(), bytes, at, last](beast::error_code ec, std::size_t n) {
                               if (ec) {
                                 if (last) return self->end_stream(ec);
                                 return self->close();
                               }
                               if (at + n < bytes->size()) return self->write_some_of(bytes, at + n, last);
                               if (self->stall_limit_) self->stream_->expires_never();
                               if (last) return self->end_stream(ec);
                               self->flush_outbox();
                             });
  }

  // A stream that ends (rather than its client going, or the server
  // stopping) leaves the connection open for the next request when the
  // request allowed that; an HTTP/1.0 client is not kept, as it would not
  // expect a chunked answer to end anywhere but at the close.
  void start_stream(Response r, bool keep_alive) {
    stall_limit_ = r.stall_limit;
    keep_stream_ = keeps_going(keep_alive) && version_ >= 11 && !unread_body_;
    auto msg = std::make_shared<http::response<http::empty_body>>();
    msg->version(11);
    fill(*msg, r);
    msg->chunked(true);
    msg->keep_alive(keep_stream_);
    if (r.source) {
      // The head goes out with the source's first chunks, in one write.
      stream_head_ = head_bytes(*msg);
      streaming_ = true;
      source_ = std::move(r.source);
      if (!on_feed_thread_) {
        if (auto* feed = server_.context_for_feed()) {
          const Moved moved = move_to(*feed);
          if (moved == Moved::kFailed) return close();
          if (moved == Moved::kYes) {
            on_feed_thread_ = true;
            asio::post(stream_->get_executor(), [self = shared_from_this()] {
              self->watch_client();
              self->start_source();
            });
            return;
          }
        }
      }
      watch_client();
      start_source();
      return;
    }
    // The head goes out at once; chunks written meanwhile follow it together.
    outbox_ = std::make_shared<Outbox>();
    outbox_->pending = head_bytes(*msg);
    outbox_->writing = true;
    streaming_ = true;
    watch_client();
    run_producer(std::move(r.stream));
    flush_outbox();
  }

  enum class Moved { kYes, kNo, kFailed };

  // Moves the connection's socket to `ctx`, on a strand of its own there,
  // for good: a feed's many writes then never wait behind, or hold up, the
  // requests of the connections on the network threads. Called on the
  // strand with nothing pending on the socket; after kYes the caller
  // carries on by posting to the new strand. Once the server is stopping
  // the connection stays (`stop` may already have posted to this strand);
  // kFailed: the socket is gone.
  Moved move_to(asio::io_context& ctx) {
    std::lock_guard lock(server_.mu);
    if (server_.stopping.load()) return Moved::kNo;
    beast::error_code ec;
    const auto protocol = stream_->socket().local_endpoint(ec).protocol();
    if (ec) return Moved::kFailed;
    tcp::socket moved(asio::make_strand(ctx));
    const int fd = stream_->socket().release(ec);
    if (ec) return Moved::kFailed;
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return Moved::kFailed;
    }
    // Timers of an earlier stream belong to the old strand.
    grace_.reset();
    wake_timer_.reset();
    wake_timer_at_.reset();
    stream_.emplace(std::move(moved));
    ioc_ = &ctx;
    // A feed's send buffer stays small (best effort: a socket that refuses
    // keeps the kernel's). What its client has not taken waits in the
    // feed's source; a buffer the kernel grows for a client that reads
    // nothing holds hundreds of KB more, per client, of the TCP memory every
    // socket of the machine shares, and is copied into before the feed
    // finds the client stalled.
    stream_->socket().set_option(asio::socket_base::send_buffer_size(kFeedSendBuffer), ec);
    return Moved::kYes;
  }

  // The serialized head of an answer, as the serializer sends it.
  template <class Body>
  static std::string head_bytes(http::response<Body>& msg) {
    http::response_serializer<Body> sr(msg);
    sr.split(true);
    std::string out;
    beast::error_code ec;
    while (!sr.is_header_done()) {
      std::size_t taken = 0;
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          taken += b.size();
        }
      });
      if (ec) throw beast::system_error(ec);
      sr.consume(taken);
    }
    return out;
  }

  // While a body streams the client is read all the same: a read that
  // ends means it closed or reset the connection, which then closes at
  // once, so a producer fails its next write and a source is released,
  // rather than both waiting for the kernel to refuse a write. What it sends
  // meanwhile (a pipelined request) is kept for after the stream, up to the
  // head limit; past it the connection ends with the stream. The raw socket
  // is read so the stream's write timer does not cover it.
  void watch_client() {
    watching_ = true;
    stream_->socket().async_read_some(
        buffer_.prepare(kWatchRead), [self = shared_from_this()](beast::error_code ec, std::size_t got) {
          self->watching_ = false;
          if (!ec) self->buffer_.commit(got);
          if (self->buffer_.size() > self->server_.options.max_header_bytes) {
            self->keep_stream_ = false;
            self->buffer_.consume(self->buffer_.size());
          }
          if (self->stream_done_) {
            // end_stream cancelled this read, or it finished just before.
            self->stream_done_ = false;
            if (ec && ec != asio::error::operation_aborted) return self->close();
            return self->after_stream();
          }
          if (ec) return self->close();
          self->watch_client();
        });
  }

  // The last chunk is written: the connection reads the next request once
  // the watching read has ended, or closes.
  void end_stream(beast::error_code ec) {
    stall_limit_.reset();
    if (ec || !watching_) return close();
    stream_done_ = true;
    beast::error_code ignored;
    stream_->socket().cancel(ignored);
  }

  void after_stream() {
    if (!keep_stream_ || !keeps_going(true)) return close();
    keep_stream_ = false;
    read_head();
  }

  // -------- a stream driven from the network thread
  void start_source() {
    if (!source_) return;
    std::weak_ptr<Connection> weak = shared_from_this();
    // Wakes that come while one is already on its way are folded into it:
    // a source woken for every piece of a fast producer would otherwise post
    // once per piece. The flag is cleared before the source is asked, so a
    // wake that finds it set is covered by the pending ask.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto wake = [weak, posted, exec = stream_->get_executor()] {
      if (posted->exchange(true)) return;
      asio::post(exec, [weak, posted] {
        posted->store(false);
        if (auto self = weak.lock()) self->pump();
      });
    };
    try {
      source_->start(std::move(wake));
    } catch (const std::exception&) {
      return close();
    }
    pump();
  }

  // Asks the source for its next steps unless a write is in flight (its
  // completion asks again). Every chunk the source has ready goes out in one
  // write, with the head before the first and the last chunk after the end;
  // nothing is held back waiting for more, except the head where the source
  // lets it wait for the first chunk.
  void pump() {
    if (!source_ || source_writing_) return;
    using Kind = StreamSource::Step::Kind;
    auto bytes = std::make_shared<std::string>(std::move(stream_head_));
    stream_head_.clear();
    // The head alone so far: no chunk has gone out yet.
    bool head_only = !bytes->empty();
    bool ended = false;
    // The source said to wait after the chunks gathered: its wake (or this
    // time) asks again, not the write's completion.
    std::optional<std::chrono::steady_clock::time_point> drained;
    for (;;) {
      StreamSource::Step step;
      try {
        step = source_->next(server_.stopping.load() && !server_.options.streams_finish_on_stop);
      } catch (const std::exception&) {
        return close();
      }
      if (step.kind == Kind::kWait) {
        if (head_only && step.head_may_wait && step.until != std::chrono::steady_clock::time_point::max()) {
          // Kept for the first chunk; the wake or the timer asks again.
          stream_head_ = std::move(*bytes);
          bytes->clear();
        }
        if (!bytes->empty()) {
          drained = step.until;
          break;
        }
        return wait_for_source(step.until);
      }
      if (step.kind == Kind::kEnd) {
        release_source();
        streaming_ = false;
        if (grace_) grace_->cancel();
        bytes->append(kLastChunk);
        ended = true;
        break;
      }
      if (step.chunk.empty()) continue;  // an empty chunk would end the body
      head_only = false;
      append_chunk(*bytes, step.chunk);
      if (bytes->size() >= kGatherBytes) break;
    }
    // Tried at once from here (no write is in flight on this strand): the
    // socket usually takes it whole, and then no timer is armed and no
    // completion waits for a turn. The rest, if any, goes the usual way.
    const ssize_t sent =
        ::send(stream_->socket().native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::size_t done = 0;
    if (sent >= 0) {
      done = static_cast<std::size_t>(sent);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      const beast::error_code ec(errno, beast::system_category());
      if (ended) return end_stream(ec);
      return close();
    }
    if (done == bytes->size()) {
      if (ended) return end_stream({});
      if (drained) return wait_for_source(*drained);
      // Asks again on a later turn, as a write's completion would.
      source_writing_ = true;
      asio::post(stream_->get_executor(), [self = shared_from_this()] {
        self->source_writing_ = false;
        self->pump();
      });
      return;
    }
    const auto rest = asio::buffer(bytes->data() + done, bytes->size() - done);
    if (stall_limit_) stream_->expires_after(*stall_limit_);
    if (ended) {
      asio::async_write(*stream_, rest,
                        [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) { self->end_stream(ec); });
      return;
    }
    source_writing_ = true;
    asio::async_write(*stream_, rest, [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
      self->source_writing_ = false;
      if (ec) return self->close();
      if (self->stall_limit_) self->stream_->expires_never();
      self->pump();
    });
  }

  // The source has nothing now: a wake asks again, or the timer at `until`.
  void wait_for_source(std::chrono::steady_clock::time_point until) {
    if (until == std::chrono::steady_clock::time_point::max()) return;
    // A timer already set for no later than this stays: it asks early
    // and the source names its new time then. A source whose time moves
    // on with every chunk (a keep-alive) so costs one timer per period,
    // not a cancel and a new wait for every chunk.
    if (wake_timer_at_ && *wake_timer_at_ <= until) return;
    if (!wake_timer_) wake_timer_.emplace(stream_->get_executor());
    wake_timer_->expires_at(until);
    wake_timer_at_ = until;
    wake_timer_->async_wait([weak = std::weak_ptr<Connection>(shared_from_this())](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->wake_timer_at_.reset();
        self->pump();
      }
    });
  }

  void release_source() {
    if (wake_timer_) wake_timer_->cancel();
    wake_timer_at_.reset();
    // The source's wake may still post a pump; it finds no source.
    source_.reset();
  }

  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // SO_SNDBUF of a connection on a feed thread (the kernel doubles it).
  static constexpr int kFeedSendBuffer = 32 * 1024;
  // Chunks a source has ready are gathered into one write up to about this
  // much.
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  static void append_chunk(std::string& out, std::string_view chunk) {
    char size[20];
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out.reserve(out.size() + static_cast<std::size_t>(len) + chunk.size() + 2);
    out.append(size, static_cast<std::size_t>(len));
    out.append(chunk);
    out.append("\r\n");
  }

  void run_producer(StreamProducer producer) {
    auto work = asio::make_work_guard(*ioc_);
    std::lock_guard lock(server_.mu);
    server_.spawn_locked([self = shared_from_this(), out = outbox_, producer = std::move(producer),
                          work = std::move(work)]() mutable {
      Sink sink(self, out);
      try {
        producer(sink);
      } catch (const std::exception&) {
      }
      asio::post(self->stream_->get_executor(), [self, out, work = std::move(work)]() mutable {
        self->streaming_ = false;
        if (self->grace_) self->grace_->cancel();
        bool broken = false;
        {
          std::lock_guard lock(out->mu);
          broken = out->broken;
          if (!broken) {
            out->pending.append(kLastChunk);
            out->finished = true;
            if (out->writing) return;  // the write in flight takes it next
            out->writing = true;
          }
        }
        if (broken) return self->close();
        self->flush_outbox();
      });
    });
  }

  HttpServer::Impl& server_;
  // The context and socket move once, to a feed thread, when a source's
  // stream starts (see start_stream); only on the strand, under the
  // server's lock, which `stop` holds while it reaches the strand.
  asio::io_context* ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::optional<http::request_parser<DiscardBody>> discard_parser_;
  std::optional<http::request_parser<CappedBody>> capped_parser_;
  Request request_;
  std::function<Response(Request&)> run_;
  bool keep_alive_ = true;
  bool idle_ = false;
  bool unread_body_ = false;
  bool streaming_ = false;
  std::optional<std::chrono::milliseconds> stall_limit_;
  std::optional<asio::steady_timer> grace_;
  std::function<std::optional<Response>(Request&)> quick_;
  std::size_t head_bytes_ = 0;
  bool head_timer_armed_ = false;
  bool served_one_ = false;
  std::shared_ptr<StreamSource> source_;
  // A producer's queued chunks, shared with its sink.
  std::shared_ptr<Outbox> outbox_;
  // The head of a source's stream until it goes out with the first chunk.
  std::string stream_head_;
  bool source_writing_ = false;
  bool on_feed_thread_ = false;
  std::optional<asio::steady_timer> wake_timer_;
  // When the pending wait of `wake_timer_` ends, while one is pending.
  std::optional<std::chrono::steady_clock::time_point> wake_timer_at_;
  static constexpr std::size_t kWatchRead = 4096;
  unsigned version_ = 11;
  // The stream in progress keeps the connection once it ends.
  bool keep_stream_ = false;
  // A watching read is pending; and once the stream's last chunk is out, its
  // completion carries on with the connection.
  bool watching_ = false;
  bool stream_done_ = false;
  ConnectionCount counted_;
};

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
  apply_environment(options);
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
void run_guarded(asio::io_context& ctx) {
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
      run_guarded(*ctx);
    });
  }
  for (auto& ctx : impl_->feeds) {
    extra.emplace_back([&ctx] {
      name_thread_once("http-feed");
      run_guarded(*ctx);
    });
  }
  run_guarded(impl_->ioc);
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
