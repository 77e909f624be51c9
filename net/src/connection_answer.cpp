// Running the request and writing its answer. The handler runs on the
// blocking pool (or, for a `quick` admission, right here); a plain answer is
// written whole, and only then is the next request's head read, so answers
// to pipelined requests leave in request order. After the answer the
// connection reads on (keep-alive), lingers while a client still sends a
// body nobody read, or closes.

#include "connection.hpp"
#include "response_wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

namespace dadid::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A look at a connected socket without blocking and without taking any
// byte: EOF or an error means the client is gone; bytes waiting (a
// pipelined request) mean it is still there.
bool answer_peer_gone(int fd) {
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

// A plain answer as a message; the body moves in.
http::response<http::string_body> answer_plain_message(Response& r, bool again) {
  http::response<http::string_body> msg;
  msg.version(11);
  wire::fill_head(msg, r);
  msg.body() = std::move(r.body);
  msg.prepare_payload();
  msg.keep_alive(again);
  return msg;
}

// A shared body as a message that points at it; the caller keeps the
// bytes alive until they are written. Framed as the owned body is.
using SharedBodyMessage = http::response<http::span_body<const char>>;

SharedBodyMessage answer_shared_message(const Response& r, bool again) {
  SharedBodyMessage msg;
  msg.version(11);
  wire::fill_head(msg, r);
  msg.body() = boost::beast::span<const char>(r.shared_body->data(), r.shared_body->size());
  msg.prepare_payload();
  msg.keep_alive(again);
  return msg;
}

}  // namespace

// -------- running the handler on the blocking pool

void Connection::dispatch_handler() {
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
  request_.client_gone_probe = [fd = stream_->socket().native_handle()] { return answer_peer_gone(fd); };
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
void Connection::answer(Response res, Work work) {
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
bool Connection::send_now(Response& r, const Guard& guard) {
  if (r.abandoned || r.stream || r.source || r.later_start || request_.is_head()) return false;
  const bool again = keeps_going(keep_alive_);
  if (r.shared_body) return send_shared_now(r, guard, again);
  // On this thread's stack: only an answer the socket takes in part needs
  // them later, and then they move to the heap.
  http::response<http::string_body> msg = answer_plain_message(r, again);
  // Gives the body back when the answer goes the usual way after all.
  const auto decline = [&] {
    r.body = std::move(msg.body());
    return false;
  };
  // The head is serialized; the body goes from where it is, unchanged.
  std::string head;
  try {
    head = wire::head_bytes(msg);
  } catch (const std::exception&) {
    return decline();
  }
  const std::string_view body = msg.body();
  const bool sent = write_at_once(
      std::move(head), body, guard, again,
      [&] { return std::make_shared<http::response<http::string_body>>(std::move(msg)); },
      [](const http::response<http::string_body>& m) { return std::string_view(m.body()); });
  return sent || decline();
}

// As send_now, for a shared body: the bytes go out from the shared string
// itself, which the rest of a partial write holds on to.
template <class Guard>
bool Connection::send_shared_now(Response& r, const Guard& guard, bool again) {
  std::string head;
  try {
    auto msg = answer_shared_message(r, again);
    head = wire::head_bytes(msg);
  } catch (const std::exception&) {
    return false;
  }
  return write_at_once(
      std::move(head), *r.shared_body, guard, again, [&] { return r.shared_body; },
      [](const std::string& b) { return std::string_view(b); });
}

// The head and the body in one non-blocking write. False when the socket
// takes nothing now: the answer then goes the usual way. When it takes only
// part, the rest follows from the strand; `hold()` gives what keeps the body
// alive until then, and `view` finds the body in it (a short body moves with
// its holder, so the view is taken again).
template <class Guard, class Hold, class View>
bool Connection::write_at_once(std::string head, std::string_view body, const Guard& guard, bool again, Hold hold,
                               View view) {
  std::array<iovec, 2> parts{iovec{head.data(), head.size()}, iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr out{};
  out.msg_iov = parts.data();
  out.msg_iovlen = body.empty() ? 1 : 2;
  const auto sent = ::sendmsg(stream_->socket().native_handle(), &out, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  const std::size_t total = head.size() + body.size();
  if (sent >= 0 && static_cast<std::size_t>(sent) < total) {
    const auto done = static_cast<std::size_t>(sent);
    auto held = hold();
    auto kept_head = std::make_shared<std::string>(std::move(head));
    asio::post(stream_->get_executor(),
               [self = shared_from_this(), guard, held, head = std::move(kept_head), view, done, again] {
                 const std::string_view rest_of = view(*held);
                 const std::size_t in_head = std::min(done, head->size());
                 const std::array<asio::const_buffer, 2> rest{
                     asio::buffer(head->data() + in_head, head->size() - in_head),
                     asio::buffer(rest_of.data() + (done - in_head), rest_of.size() - (done - in_head))};
                 asio::async_write(*self->stream_, rest, [self, held, head, again](beast::error_code ec, std::size_t) {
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

// A header the message cannot hold (a value past 64 KiB, a status past
// 999) throws while the answer is built, before anything is written: the
// client gets a bare 500 instead.
void Connection::write_response(Response r, bool keep_alive) {
  try {
    write_response_unchecked(std::move(r), keep_alive);
  } catch (const std::exception&) {
    unread_body_ = false;
    write_plain(Response::empty(500), false, false);
  }
}

void Connection::write_response_unchecked(Response r, bool keep_alive) {
  if (r.abandoned) return close();
  const bool head = request_.is_head();
  const bool streamed = r.stream || r.source;
  if (streamed && !head) return start_stream(std::move(r), keep_alive);
  if (streamed) {
    // HEAD of a stream: the head a GET would get, then the connection ends.
    auto msg = std::make_shared<http::response<http::empty_body>>();
    msg->version(11);
    wire::fill_head(*msg, r);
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

void Connection::write_plain(Response r, bool keep_alive, bool head) {
  const bool again = keeps_going(keep_alive);
  if (head) {
    auto msg = std::make_shared<http::response<http::empty_body>>();
    msg->version(11);
    wire::fill_head(*msg, r);
    msg->content_length(r.body_bytes().size());
    msg->keep_alive(again);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
    http::async_write_header(*stream_, *sr,
                             [self = shared_from_this(), msg, sr, again](beast::error_code ec, std::size_t) {
                               self->after_write(ec, again);
                             });
    return;
  }
  if (r.shared_body) {
    auto msg = std::make_shared<SharedBodyMessage>(answer_shared_message(r, again));
    http::async_write(*stream_, *msg,
                      [self = shared_from_this(), msg, body = r.shared_body, again](beast::error_code ec, std::size_t) {
                        self->after_write(ec, again);
                      });
    return;
  }
  auto msg = std::make_shared<http::response<http::string_body>>(answer_plain_message(r, again));
  http::async_write(*stream_, *msg, [self = shared_from_this(), msg, again](beast::error_code ec, std::size_t) {
    self->after_write(ec, again);
  });
}

void Connection::after_write(beast::error_code ec, bool again) {
  if (!ec && unread_body_) return linger_close();
  if (ec || !again) return close();
  read_head();
}

// Closing with unread input makes the kernel reset the connection, which
// can destroy the answer before the client reads it: stop sending, then
// drain what the client still sends for a short while.
void Connection::linger_close() {
  unread_body_ = false;
  beast::error_code ignored;
  stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_->expires_after(std::chrono::seconds(2));
  drain_some();
}

void Connection::drain_some() {
  buffer_.consume(buffer_.size());
  stream_->async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->drain_some();
  });
}

void Connection::close() {
  beast::error_code ignored;
  stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_->socket().close(ignored);
  release_source();
  if (outbox_) outbox_->fail();
}

}  // namespace dadid::net::server
