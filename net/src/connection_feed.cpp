// A chunked answer driven by a `StreamSource` from the network thread: a
// live feed mostly waits, so an idle client of it holds no thread. Such a
// connection moves, for good, to a feed thread of its own (when the server
// has any), where a feed's many writes neither wait behind nor hold up the
// requests on the network threads, and where its send buffer stays small:
// what a client that reads nothing has not taken waits in the source, not
// in the kernel. Chunks the source has ready go out together in one write,
// tried at once without a timer; the source is asked again when its wake
// comes, when its timer ends, or when a write completes.

#include "connection.hpp"
#include "response_wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

namespace dadid::net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

void Connection::start_feed(std::shared_ptr<StreamSource> source, std::string head) {
  stream_head_ = std::move(head);
  streaming_ = true;
  source_ = std::move(source);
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
}

// Moves the connection's socket to `ctx`, on a strand of its own there,
// for good. Called on the strand with nothing pending on the socket; after
// kYes the caller carries on by posting to the new strand. Once the server
// is stopping the connection stays (`stop` may already have posted to this
// strand); kFailed: the socket is gone.
Connection::Moved Connection::move_to(asio::io_context& ctx) {
  std::lock_guard lock(server_.mu);
  if (server_.stopping.load()) return Moved::kNo;
  beast::error_code ec;
  const auto protocol = stream_->socket().local_endpoint(ec).protocol();
  if (ec) return Moved::kFailed;
  asio::ip::tcp::socket moved(asio::make_strand(ctx));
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

void Connection::start_source() {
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
void Connection::pump() {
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
      bytes->append(wire::kLastChunk);
      ended = true;
      break;
    }
    if (step.chunk.empty()) continue;  // an empty chunk would end the body
    head_only = false;
    wire::append_chunk(*bytes, step.chunk);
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
void Connection::wait_for_source(std::chrono::steady_clock::time_point until) {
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

void Connection::release_source() {
  if (wake_timer_) wake_timer_->cancel();
  wake_timer_at_.reset();
  // The source's wake may still post a pump; it finds no source.
  source_.reset();
}

}  // namespace dadid::net::server
