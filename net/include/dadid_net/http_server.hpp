#pragma once

// The HTTP/1.1 server transport of both programs: a listener, our own request
// and response types, per-request body limits, chunked streaming and a
// graceful stop. It knows nothing of routes, tokens or records: a `Service`
// looks at each request head and decides what happens next.
//
// Per request: the head is read; `Service::admit` (on a network thread, must
// not block) either answers at once, or names the body limit and the work to
// run; the body is read under that limit (or discarded unbuffered); the work
// runs on the blocking handler pool; the answer is written. An early answer
// while a body is still unread closes the connection afterwards.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadid::net::server {

struct Field {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent ("GET", "PATCH", ...)
  // The request-target in origin-form ("/a/b?c"): an absolute-form target
  // ("http://host:port/a/b?c") is reduced to its path and query.
  std::string target;
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after the first '?'
  bool has_query = false;
  std::vector<Field> headers;  // in arrival order, repeats kept
  std::string body;            // filled only when the admission read it
  // Path captures by name, percent-decoded (raw bytes); set by the service.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the transport while `Admission::run` runs: probes the connection
  // without blocking; true once the client closed or reset it. Bytes it sent
  // ahead (a pipelined request) stay unread and do not count as gone.
  std::function<bool()> client_gone_probe;

  // The first header of that name (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  const std::string* param(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
  // False when no probe is set (outside the transport, HTTP/2).
  bool client_gone() const { return client_gone_probe && client_gone_probe(); }
};

// Where a streaming producer writes its chunks.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Writes one chunk: it may return once the chunk is queued (chunks queued
  // while a write is in flight go out together), and waits while too much
  // is queued unsent. False once the client is gone or the server is
  // stopping (the producer should return then).
  virtual bool write(std::string_view chunk) = 0;
  // True once the server is stopping.
  virtual bool stopping() const = 0;
};

// Produces a chunked body on a thread of its own; returning ends the body.
using StreamProducer = std::function<void(ChunkSink&)>;

// A chunked body driven from the network thread: for a body that mostly
// waits (a live feed), so that an idle client holds no thread. Released as
// soon as the body ends or the client goes.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  struct Step {
    enum class Kind {
      kChunk,  // send `chunk`, then ask again
      kWait,   // nothing now: ask again after a wake, or at `until`
      kEnd,    // the body is complete
    };
    Kind kind = Kind::kWait;
    std::string chunk;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    // With kWait before any chunk: the head may wait to go out with the
    // first chunk, until `until` at the latest, instead of alone at once.
    bool head_may_wait = false;
  };
  // Called once, on the network thread, before the first `next`. `wake` may
  // be called from any thread any number of times; it only schedules a
  // `next` and never blocks.
  virtual void start(std::function<void()> wake) = 0;
  // On the network thread, never blocking. `stopping` turns true once the
  // server stops; the source should end the body then.
  virtual Step next(bool stopping) = 0;
};

struct Response;

// Sends the answer of a request that was put off (`Response::later`), from
// any thread. Copies share one answer: the first call sends it and later
// ones are ignored; a request whose copies are all dropped unanswered gets a
// 500, so no client waits forever.
class Responder {
 public:
  explicit Responder(std::function<void(Response)> send);
  void operator()(Response r) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Response {
  int status = 200;
  std::vector<Field> headers;
  std::string body;
  // Or, instead of `body`, bytes that many answers share (an answer kept
  // for a crowd of clients): written from where they are, never copied, so
  // a copy of the response costs a pointer.
  std::shared_ptr<const std::string> shared_body;
  // When set the body is chunked and written by the producer (a HEAD request
  // gets the head only and the producer never runs).
  StreamProducer stream;
  // Or, instead of `stream`, a body driven by the network thread.
  std::shared_ptr<StreamSource> source;
  // For a stream: a write that makes no progress for this long (the client
  // stopped reading) closes the connection, and `ChunkSink::write` fails.
  // Unset waits as long as the connection stays open.
  std::optional<std::chrono::milliseconds> stall_limit;
  // The client went away while the handler ran: nothing is written and the
  // connection closes.
  bool abandoned = false;
  // When set, the answer comes later: once the handler has returned, the
  // transport calls this with the responder that sends it. The handler's
  // thread is free meanwhile.
  std::function<void(Responder)> later_start;

  static Response empty(int status);
  // "text/plain; charset=utf-8"
  static Response text(int status, std::string body);
  // "application/json"
  static Response json(int status, std::string body);
  static Response json(int status, std::shared_ptr<const std::string> body);
  static Response abandon();
  static Response later(std::function<void(Responder)> start);
  const std::string* header(std::string_view name) const;
  // The body's bytes, wherever they are held.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // Moves `body` into `shared_body` (for an answer about to be handed out
  // many times); a response already shared, or streamed, stays as it is.
  void share_body();
};

// What to do with a request once its head is read.
struct Admission {
  // Answer at once without reading the body.
  std::optional<Response> answer;
  // Otherwise: read the body up to this many bytes; unset discards any body
  // without buffering it.
  std::optional<std::size_t> body_limit;
  // A body over `body_limit` is drained without buffering and the request
  // runs with no body, instead of being answered by `body_too_large`.
  bool over_limit_is_no_body = false;
  // Runs on the blocking pool once the body is read.
  std::function<Response(Request&)> run;
  // When set, runs first, on the network thread, and must not block: an
  // answer it gives is the request's; when it gives none, `run` runs as
  // usual. It saves the hand-off to the pool for requests that need no wait.
  std::function<std::optional<Response>(Request&)> quick;

  static Admission respond(Response r) {
    Admission a;
    a.answer = std::move(r);
    return a;
  }
};

class Service {
 public:
  virtual ~Service() = default;
  // Runs on a network thread and must not block.
  virtual Admission admit(Request& head) const = 0;
  // The answer to a body longer than the admitted limit.
  virtual Response body_too_large(const Request& head) const = 0;
};

class Connection;

// Serves a connection that opened with the HTTP/2 cleartext preface, on a
// thread of its own: it owns `fd` (a connected socket, blocking) and closes
// it; `received` holds the bytes read so far, the preface included. It
// returns once the connection has ended, and soon after `stopping` turns true
// once the requests it has taken are answered.
using Http2Connection =
    std::function<void(int fd, std::string received, const Service& service, const std::atomic<bool>& stopping)>;

struct ServerOptions {
  // Network threads; each polls the connections dealt to it in turn.
  std::size_t io_threads = 2;
  std::size_t handler_threads = 8;
  // Network threads of their own for bodies driven by a `StreamSource` (live
  // feeds): such a connection moves to one of them when its body starts and
  // stays there. A feed that many clients hold, each sent every event, then
  // costs the other connections' requests no wait on the network threads.
  // 0: a feed stays on the thread its connection was accepted on.
  std::size_t feed_threads = 0;
  // The request head, and the trailer of a chunked body with it.
  std::size_t max_header_bytes = 64 * 1024;
  // A head not complete this long after its first byte (or after the
  // connection opened) closes the connection; so does a body that sends
  // nothing for this long.
  std::chrono::milliseconds head_timeout{30000};
  // A kept-alive connection with no request for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Open connections at most; past it new ones are answered 503 and closed
  // (logged once per spell). 0: the file-descriptor limit less a reserve.
  std::size_t max_connections = 0;
  // Without it a connection that opens with the HTTP/2 preface gets a 505
  // and is closed.
  Http2Connection http2;
  // On stop, streams run to their end (no time limit) instead of being told
  // to end; `ChunkSink::stopping` still reports the stop.
  bool streams_finish_on_stop = false;
  // When set, called on a network thread once per quiet spell: after a
  // whole `quiet_after` with no connection opened or closed, no request
  // handed to a handler and none running. For work that must stay off the
  // busy path, such as giving freed memory back to the system.
  std::function<void()> on_quiet;
  std::chrono::milliseconds quiet_after{2000};
};

class HttpServer {
 public:
  // Binds "host:port" ("127.0.0.1:0", "[::1]:4321", "localhost:4321"): each
  // resolved address is tried in turn and the first that binds is kept; the
  // error text is the last attempt's. Nothing is served before `serve`.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::string_view address,
                                                                       std::shared_ptr<const Service> service,
                                                                       ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:43121"
  std::string local_address() const;
  std::uint16_t port() const;

  // Serves on this thread and the option's further network threads until
  // `stop`; returns once every connection has ended and every stream
  // producer has returned.
  void serve();
  // Stops accepting, closes idle connections, lets requests in flight finish
  // and tells stream producers to end. Safe from any thread, any number of
  // times, also before `serve`.
  void stop();

 private:
  struct Impl;
  friend class Connection;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The answer itself, or for one put off, waits for it: for a transport that
// answers on the handler's thread.
Response await_answer(Response r);

// Percent-decodes `text` to raw bytes; a '%' not followed by two hex digits
// is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace dadid::net::server
