// A chunked answer. Two kinds share the start and the end here: a producer
// that writes chunks from a thread of its own (`Response::stream`), whose
// chunks wait in an outbox for the network thread, and a source the network
// thread asks (`Response::source`, connection_feed.cpp).
//
// While either streams, the client is read all the same, so a client that
// goes away ends the stream at once instead of at the next failed write, and
// a request it pipelines meanwhile is kept for after the stream. A stream
// with a stall limit ends when a write makes no progress for that long. On
// the server's stop a stream is told to end and cut off after a grace
// period, so the stop never waits on a client that reads nothing.

#include "connection.hpp"
#include "response_wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <mutex>

namespace dadid::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// The producer's side of the outbox: it keeps the connection alive while the
// producer runs.
class Connection::Sink final : public ChunkSink {
 public:
  Sink(std::shared_ptr<Connection> conn, std::shared_ptr<connection_parts::Outbox> out)
      : conn_(std::move(conn)), out_(std::move(out)) {}
  bool write(std::string_view chunk) override {
    if (conn_->server_.stopping.load() && !conn_->server_.options.streams_finish_on_stop) return false;
    std::unique_lock lock(out_->mu);
    if (out_->broken) return false;
    if (chunk.empty()) return true;  // an empty chunk would end the body
    out_->room.wait(lock, [&] { return out_->broken || out_->pending.size() < kGatherBytes; });
    if (out_->broken) return false;
    wire::append_chunk(out_->pending, chunk);
    if (out_->writing) return true;
    out_->writing = true;
    lock.unlock();
    asio::post(conn_->stream_->get_executor(), [conn = conn_] { conn->flush_outbox(); });
    return true;
  }
  bool stopping() const override { return conn_->server_.stopping.load(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<connection_parts::Outbox> out_;
};

// An idle connection closes now, a busy one after its answer. A stream's
// producer sees the stop at its next step and ends the body; one stuck
// writing to a client that reads nothing is cut off after a grace period,
// so the stop never waits on a stream.
void Connection::stop() {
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

// A stream that ends (rather than its client going, or the server
// stopping) leaves the connection open for the next request when the
// request allowed that; an HTTP/1.0 client is not kept, as it would not
// expect a chunked answer to end anywhere but at the close.
void Connection::start_stream(Response r, bool keep_alive) {
  stall_limit_ = r.stall_limit;
  keep_stream_ = keeps_going(keep_alive) && version_ >= 11 && !unread_body_;
  auto msg = std::make_shared<http::response<http::empty_body>>();
  msg->version(11);
  wire::fill_head(*msg, r);
  msg->chunked(true);
  msg->keep_alive(keep_stream_);
  if (r.source) {
    // The head goes out with the source's first chunks, in one write.
    auto head = wire::head_bytes(*msg);
    return start_feed(std::move(r.source), std::move(head));
  }
  // The head goes out at once; chunks written meanwhile follow it together.
  outbox_ = std::make_shared<connection_parts::Outbox>();
  outbox_->pending = wire::head_bytes(*msg);
  outbox_->writing = true;
  streaming_ = true;
  watch_client();
  run_producer(std::move(r.stream));
  flush_outbox();
}

// While a body streams the client is read all the same: a read that
// ends means it closed or reset the connection, which then closes at
// once, so a producer fails its next write and a source is released,
// rather than both waiting for the kernel to refuse a write. What it sends
// meanwhile (a pipelined request) is kept for after the stream, up to the
// head limit; past it the connection ends with the stream. The raw socket
// is read so the stream's write timer does not cover it.
void Connection::watch_client() {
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
void Connection::end_stream(beast::error_code ec) {
  stall_limit_.reset();
  if (ec || !watching_) return close();
  stream_done_ = true;
  beast::error_code ignored;
  stream_->socket().cancel(ignored);
}

void Connection::after_stream() {
  if (!keep_stream_ || !keeps_going(true)) return close();
  keep_stream_ = false;
  read_head();
}

// -------- a producer's stream

void Connection::run_producer(StreamProducer producer) {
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
          out->pending.append(wire::kLastChunk);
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

// On the network thread, with `writing` set: writes everything queued,
// then looks again; once the queue is empty the next write posts anew.
void Connection::flush_outbox() {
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
void Connection::write_some_of(std::shared_ptr<std::string> bytes, std::size_t at, bool last) {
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

}  // namespace dadid::net::server
