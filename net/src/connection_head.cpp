// Reading a request head. The head has a size limit (options'
// max_header_bytes) and a time limit that counts from its first byte, so a
// client that sends part of a head and stops (a half-open head) is closed
// rather than held; a kept-alive connection waiting for its next request has
// the longer idle time until that first byte. The parsing steps themselves
// are in request_reader.hpp, apart from the socket, for the fuzz target.

#include "connection.hpp"
#include "request_reader.hpp"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

namespace dadid::net::server {

namespace {

constexpr std::string_view kHeadHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

void Connection::start() {
  boost::asio::dispatch(stream_->get_executor(), [self = shared_from_this()] { self->sniff(); });
}

// The first bytes of a connection: an HTTP/2 prior-knowledge preface goes
// to the HTTP/2 handler; anything else is HTTP/1.1 (the bytes stay in the
// buffer for the head parser).
void Connection::sniff() {
  if (server_.stopping.load()) return close();
  idle_ = true;
  const auto data = buffer_.data();
  const std::string_view have(static_cast<const char*>(data.data()), data.size());
  const auto n = std::min(have.size(), kHeadHttp2Preface.size());
  if (have.substr(0, n) != kHeadHttp2Preface.substr(0, n)) return read_head();
  if (have.size() >= kHeadHttp2Preface.size()) return take_over_http2(std::string(have));
  if (have.empty()) stream_->expires_after(server_.options.head_timeout);
  stream_->async_read_some(buffer_.prepare(4096),
                           [self = shared_from_this()](boost::beast::error_code ec, std::size_t got) {
                             if (ec) return self->close();
                             self->buffer_.commit(got);
                             self->sniff();
                           });
}

// The HTTP/2 handler takes the socket itself, on a thread of its own; the
// connection is done with it.
void Connection::take_over_http2(std::string received) {
  idle_ = false;
  stream_->expires_never();
  if (!server_.options.http2) {
    request_ = Request{};
    return write_plain(Response::text(505, "HTTP/2 is not supported by this server; use HTTP/1.1"), false, false);
  }
  boost::beast::error_code ec;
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
void Connection::read_head() {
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
void Connection::parse_head() {
  const auto step = reader::parse_head(*head_, buffer_, server_.options.max_header_bytes);
  if (!step.done && step.status != 0) return refuse_head(step.status);
  if (step.done) {
    head_bytes_ = step.head_bytes;
    return on_head(step.status);
  }
  stream_->async_read_some(buffer_.prepare(16 * 1024),
                           [self = shared_from_this()](boost::beast::error_code ec, std::size_t got) {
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
void Connection::refuse_head(int status) {
  idle_ = false;
  stream_->expires_never();
  request_ = Request{};
  unread_body_ = true;
  write_plain(Response::empty(status), false, false);
}

// A complete head: the request is built from it and the service admits it,
// answering at once or naming how its body is read.
void Connection::on_head(int refusal) {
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
    return e && reader::iequals(*e, "100-continue");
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
  read_admitted_body(adm, expect_continue);
}

}  // namespace dadid::net::server
