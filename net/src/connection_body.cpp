// Reading a request body the way its admission asks: into a string up to a
// limit (past it the service's `body_too_large` answers), kept up to a limit
// and dropped past it, or drained without buffering. Beast's parser does the
// framing (content-length or chunked, with a trailer); the unparsed rest it
// buffers (a chunk-size line, the trailer) shares the head's size limit, and
// a body that sends nothing for the head time-out closes the connection.
// A client that asked for `100-continue` gets it only once the body is
// wanted.

#include "connection.hpp"
#include "request_reader.hpp"

#include <boost/beast/http.hpp>

#include <exception>
#include <limits>

namespace dadid::net::server {

// Chooses the body's parser from the admission and starts reading; the
// head's parser hands over what it has parsed.
void Connection::read_admitted_body(const Admission& adm, bool expect_continue) {
  if (adm.body_limit && adm.over_limit_is_no_body) {
    capped_parser_.emplace(std::move(*head_));
    capped_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    capped_parser_->get().body().limit = *adm.body_limit;
    auto read = [self = shared_from_this()] {
      self->read_body(self->capped_parser_, [self](boost::beast::error_code ec) { self->on_capped_body(ec); });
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
      self->read_body(self->body_parser_, [self](boost::beast::error_code ec) { self->on_body(ec); });
    };
    if (expect_continue) return send_continue(read);
    return read();
  }
  discard_parser_.emplace(std::move(*head_));
  discard_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  auto drain = [self = shared_from_this()] {
    self->read_body(self->discard_parser_, [self](boost::beast::error_code ec) {
      self->discard_parser_.reset();
      if (ec) return self->body_failed(ec);
      self->dispatch_handler();
    });
  };
  if (expect_continue) return send_continue(drain);
  drain();
}

template <class Next>
void Connection::send_continue(Next next) {
  namespace http = boost::beast::http;
  auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
  http::async_write(*stream_, *res, [self = shared_from_this(), res, next](boost::beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    next();
  });
}

void Connection::too_large() {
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
void Connection::read_body(std::optional<Parser>& parser, Done done) {
  const auto ec = reader::parse_body(*parser, buffer_, head_bytes_, server_.options.max_header_bytes);
  if (ec || parser->is_done()) return done(ec);
  stream_->expires_after(server_.options.head_timeout);
  stream_->async_read_some(buffer_.prepare(64 * 1024),
                           [self = shared_from_this(), &parser, done](boost::beast::error_code ec, std::size_t got) {
                             self->stream_->expires_never();
                             if (ec) return done(ec);
                             self->buffer_.commit(got);
                             self->read_body(parser, done);
                           });
}

// A body that failed to parse gets 400 (431 for an oversized trailer)
// before the close; a connection that broke just closes.
void Connection::body_failed(boost::beast::error_code ec) {
  const int status = reader::body_failure_status(ec);
  if (status == 0) return close();
  unread_body_ = true;
  write_plain(Response::empty(status), false, false);
}

void Connection::on_capped_body(boost::beast::error_code ec) {
  if (ec) {
    capped_parser_.reset();
    return body_failed(ec);
  }
  auto& body = capped_parser_->get().body();
  if (!body.over) request_.body = std::move(body.text);
  capped_parser_.reset();
  dispatch_handler();
}

void Connection::on_body(boost::beast::error_code ec) {
  if (ec == boost::beast::http::error::body_limit) return too_large();
  if (ec) {
    body_parser_.reset();
    return body_failed(ec);
  }
  request_.body = std::move(body_parser_->get().body());
  body_parser_.reset();
  dispatch_handler();
}

}  // namespace dadid::net::server
