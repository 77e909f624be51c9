/*
 * Serves one HTTP/2 connection on the calling thread by driving an nghttp2 session over a blocking
 * socket. Received bytes pass through feed into the session, whose callbacks build up a Stream,
 * run admission once its head is complete and queue its id in ready_ when it can be answered. The
 * callbacks never send: feed answers the queued streams after the session has returned, then
 * flushes. Response bytes wait in the Stream's out buffer, from which on_read hands them to the
 * library as flow control allows.
 */
#include "slm/server/h2c.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qx_slm::server {

namespace {

using dadid::net::server::Admission;
using dadid::net::server::ChunkSink;
using dadid::net::server::Request;
using dadid::net::server::Response;
using dadid::net::server::Service;

// The decoded header list a stream may carry, counted as
// SETTINGS_MAX_HEADER_LIST_SIZE counts it (name, value and 32 per field):
// the same bound as an HTTP/1.1 head. HPACK lets a few bytes on the wire
// name a large table entry, so only the decoded size bounds the memory.
const std::size_t kMaxHeaderList = dadid::net::server::ServerOptions{}.max_header_bytes;

// Client resets a connection may send: a burst, then so many a second (the
// library's defaults, named here because the server relies on them).
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;

// HTTP/2 requires field names in lower case. Only A to Z is mapped, so the result does not depend
// on the locale and other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The state of one request and its response. Its address must stay fixed once respond has run,
// because the data provider keeps a raw pointer to it.
struct Stream {
  std::int32_t id = 0;
  Request request;
  std::optional<Admission> admission;
  std::optional<std::string> authority;
  std::optional<Response> early;  // admission answered from the head
  bool answered = false;          // a response has been submitted
  bool producing = false;         // a stream producer is writing to it
  bool closed = false;
  bool too_large = false;  // the body ran past the admitted limit
  std::size_t header_list = 0;  // decoded size of its head and trailers so far
  // What the data provider sends.
  std::string out;
  // Offset of the first unsent byte in out. It advances instead of erasing the front, and on_read
  // resets both once the buffer is drained.
  std::size_t out_at = 0;
  // Nothing more will be appended to out. Until this is set, a drained buffer means "wait", not
  // end of stream.
  bool out_done = false;
};

// Owns the descriptor, the session and the streams. The service and the stop flag are held by
// reference and must outlive it.
class Connection {
 public:
  Connection(int fd, const Service& service, const std::atomic<bool>& stopping)
      : fd_(fd), service_(service), stopping_(stopping) {}
  // The session is still null if run returned before creating it; the descriptor is closed either
  // way, so the caller must not close it again.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    ::close(fd_);
  }

  // Sets up the session, feeds it the bytes already read, then polls and reads until the session
  // wants nothing more, the peer ends its input or the socket fails. The received bytes must start
  // with the client preface, which a server session checks first.
  void run(const std::string& received) {
    const int flags = ::fcntl(fd_, F_GETFL);
    // on_send treats a would-block error as fatal, so on a non-blocking socket a full send buffer
    // would end the connection.
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return;
    nghttp2_session_callbacks_set_send_callback(cb, &Connection::on_send);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::on_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return;
    }
    // Streams opened and reset at once cost a head's admission each: past
    // the burst the connection is told to go away.
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
    const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    // The session has taken its own copies of the options and callbacks, so both can be freed
    // whether or not its creation succeeded.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderList)}};
    // This only queues the SETTINGS frame; the send at the end of feed writes it out.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (!feed(received)) return;

    std::vector<std::uint8_t> buf(16 * 1024);
    bool goaway = false;
    while (!broken_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      // GOAWAY is submitted once and names the last stream processed, so streams already open can
      // still finish; with none open the connection ends here.
      if (stopping_.load() && !goaway) {
        goaway = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        if (!send()) return;
        if (streams_.empty()) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long an idle connection overlooks the stop flag: about 100 ms.
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer has ended its input. Requests it completed were already answered
      // inside feed.
      if (n <= 0) return;
      if (!feed(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)))) return;
    }
  }

 private:
  // Hands received bytes to the session, answers the streams that became
  // ready, and sends what is queued.
  bool feed(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) return false;
    // Ids are queued rather than pointers because a reset later in the same bytes may have erased
    // the stream already; such an id is skipped.
    while (!ready_.empty()) {
      const auto id = ready_.front();
      ready_.pop_front();
      if (auto it = streams_.find(id); it != streams_.end()) answer(*it->second);
    }
    return send();
  }

  // Makes the library write what it has queued, calling on_read for bodies and on_send for the
  // socket. A failure is latched in broken_, which stops both the read loop and a running
  // producer.
  bool send() {
    if (nghttp2_session_send(session_) != 0) broken_ = true;
    return !broken_;
  }

  // Runs admission once the head is complete; an early answer goes out at
  // once, without waiting for the body.
  void admit(Stream& s) {
    // The :authority value stands in for a missing host field, so the service finds the host where
    // an HTTP/1.1 request carries it.
    if (s.request.header("host") == nullptr && s.authority) s.request.headers.push_back({"host", *s.authority});
    // "/a?x=1" gives path "/a" and query "x=1"; "/a?" gives an empty query with has_query set;
    // without a "?" the whole target is the path.
    const auto q = s.request.target.find('?');
    s.request.path = s.request.target.substr(0, q);
    if (q != std::string::npos) {
      s.request.has_query = true;
      s.request.query = s.request.target.substr(q + 1);
    }
    Admission adm;
    // This runs inside a library callback, and an exception must not unwind through C frames, so
    // it becomes a 500 answer.
    try {
      adm = service_.admit(s.request);
    } catch (const std::exception&) {
      adm = Admission::respond(Response::empty(500));
    }
    if (adm.answer) {
      // Answered after this callback returns (a session may not send from
      // inside its callbacks).
      s.early = std::move(adm.answer);
      ready_.push_back(s.id);
      return;
    }
    s.admission = std::move(adm);
  }

  void answer(Stream& s) {
    if (s.answered) return;
    // Moving the response out leaves the optional engaged, so on_frame still sees an early answer
    // and does not queue the stream again.
    if (s.early) return respond(s, std::move(*s.early));
    if (!s.admission) return;
    Response r;
    // An oversized body is refused before the handler runs, so the handler never sees a truncated
    // one.
    if (s.too_large) {
      try {
        r = service_.body_too_large(s.request);
      } catch (const std::exception&) {
        r = Response::empty(413);
      }
      return respond(s, std::move(r));
    }
    if (!s.admission->body_limit) s.request.body.clear();
    try {
      r = s.admission->run ? await_answer(s.admission->run(s.request)) : Response::empty(500);
    } catch (const std::exception&) {
      r = Response::empty(500);
    }
    respond(s, std::move(r));
  }

  // Passes a producer's chunks to the client as they are written, on the producer's own thread. A
  // false return from write means the stream or connection is gone and the producer should stop.
  class Sink final : public ChunkSink {
   public:
    Sink(Connection& c, Stream& s) : c_(c), s_(s) {}
    bool write(std::string_view chunk) override {
      if (c_.broken_ || s_.closed) return false;
      s_.out.append(chunk);
      // on_read defers the stream when its buffer runs dry; without this call the send below would
      // pass it over.
      nghttp2_session_resume_data(c_.session_, s_.id);
      return c_.send();
    }
    bool stopping() const override { return c_.stopping_.load(); }

   private:
    Connection& c_;
    Stream& s_;
  };

  // Submits the response and, for a streamed one, runs the producer to its end. That path may
  // erase the stream, so callers must not touch it afterwards.
  void respond(Stream& s, Response r) {
    s.answered = true;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    for (const auto& f : r.headers) {
      auto name = lower(f.name);
      // These fields describe an HTTP/1.1 connection and are forbidden in HTTP/2.
      if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade") continue;
      fields.emplace_back(std::move(name), f.value);
    }
    const bool head = s.request.is_head();
    // A HEAD response also carries the length of the body it leaves out; a stream's length is not
    // known yet.
    if (!r.stream) fields.emplace_back("content-length", std::to_string(r.body_bytes().size()));
    std::vector<nghttp2_nv> nv;
    // The entries point into the strings in fields, so fields must not change from here on. The
    // library copies names and values on submission.
    for (auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (head) {
      nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
      return;
    }
    nghttp2_data_provider provider;
    provider.source.ptr = &s;
    provider.read_callback = &Connection::on_read;
    if (!r.stream) {
      // on_read runs after r is gone, so the bytes must live in the stream. A shared body is
      // copied, an owned one moved.
      s.out = r.shared_body ? std::string(*r.shared_body) : std::move(r.body);
      s.out_done = true;
      nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &provider);
      return;
    }
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &provider);
    if (!send()) return;
    // The producer runs here; its chunks go out as it writes them.
    Sink sink(*this, s);
    // While this is set, on_close only marks the stream closed, because the sink and this function
    // still refer to it.
    s.producing = true;
    // The status and earlier chunks have already been sent, so a throwing producer simply ends the
    // stream.
    try {
      r.stream(sink);
    } catch (const std::exception&) {
    }
    s.producing = false;
    if (s.closed) {
      streams_.erase(s.id);
      return;
    }
    // The final resume lets on_read report the end of the stream, even when no bytes are left to
    // send.
    s.out_done = true;
    nghttp2_session_resume_data(session_, s.id);
    send();
  }

  // Copies the next piece of the body into the library's buffer. With a length of 16384, a
  // finished body of 40000 bytes goes out as 16384, 16384 and 7232, the last with the EOF flag.
  static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.out.size() - s.out_at);
    std::memcpy(buf, s.out.data() + s.out_at, n);
    s.out_at += n;
    if (s.out_at == s.out.size()) {
      s.out.clear();
      s.out_at = 0;
      if (s.out_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // Parks the stream until Sink::write or the end of respond resumes it.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    auto& c = *static_cast<Connection*>(user);
    std::size_t done = 0;
    while (done < length) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
      // end the process.
      const ssize_t n = ::send(c.fd_, data + done, length - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    // Trailers also arrive as HEADERS but belong to a stream that already exists, so only a
    // request head creates one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& s = *it->second;
    s.header_list += namelen + valuelen + 32;
    if (s.header_list > kMaxHeaderList) {
      // Nothing more is kept: the library resets the stream and reads the
      // rest of the block without handing it over.
      s.request.headers = {};
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = s.request;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      s.authority = std::move(v);
    } else if (!n.starts_with(":")) {
      // Other pseudo-headers, such as :scheme, are dropped. Trailer fields are appended to the
      // same list as the head's.
      req.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto& c = *static_cast<Connection*>(user);
    const auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    if (!s.admission || s.answered) return 0;
    if (!s.admission->body_limit) return 0;  // read and dropped
    // With a limit of 1024 and 1000 bytes held, a chunk of 100 is dropped and sets the flag, while
    // one of 24 still fits.
    if (s.request.body.size() + len > *s.admission->body_limit) {
      s.too_large = true;
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Called once a frame is complete, its header block included. A request without a body is
  // therefore admitted and queued in the same call; an early answer was already queued by admit.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.admit(s);
    if (s.early) return 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c.ready_.push_back(s.id);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // A producer still holds it: it is dropped once the producer returns.
    if (it->second->producing) {
      it->second->closed = true;
      return 0;
    }
    c.streams_.erase(it);
    return 0;
  }

  int fd_;
  const Service& service_;
  const std::atomic<bool>& stopping_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  // Streams waiting for an answer, first in, first out.
  std::deque<std::int32_t> ready_;
  bool broken_ = false;
};

}  // namespace

void serve_http2_connection(int fd, std::string received, const Service& service, const std::atomic<bool>& stopping) {
  Connection c(fd, service, stopping);
  c.run(received);
}

}  // namespace qx_slm::server
