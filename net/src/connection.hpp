#pragma once

// One HTTP/1.1 client connection. Every step runs on the connection's
// strand, one at a time, so the parts below share the socket, the input
// buffer and the request without a lock. The parts hand over to each other
// in this order, each in a file of its own:
//
//   connection_head.cpp    the first bytes (HTTP/2 preface or not), the
//                          request head under its size limit and time-outs,
//                          the request built from it and admitted;
//   connection_body.cpp    the body as the admission asks: kept up to a
//                          limit, kept or dropped past one, or drained;
//   connection_answer.cpp  the handler on the blocking pool, the plain
//                          answer written, and what follows it: the next
//                          request (keep-alive) or the close;
//   connection_stream.cpp  a chunked answer: the client watched while it
//                          streams, a producer thread's chunks queued to the
//                          socket, the stop's grace period;
//   connection_feed.cpp    a chunked answer driven by a `StreamSource` from
//                          the network thread (live feeds), moved to a feed
//                          thread of its own.
//
// Only one request is in hand at a time: a pipelined request waits in the
// buffer until the answer before it is written, which keeps answers in
// request order.

#include "dadid_net/http_server.hpp"
#include "request_bodies.hpp"
#include "server_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::net::server {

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

// What a stream producer has written and the network thread has not yet
// taken. A write returns once its chunk is queued, and waits only while more
// than `Connection::kGatherBytes` wait unsent: chunks written while a write
// is in flight go out together in the next one, and none waits for more.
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

}  // namespace connection_parts

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket)
      : server_(server), ioc_(&ioc), stream_(std::in_place, std::move(socket)),
        counted_(server.open_connections, server.activity) {}

  // Starts reading the first request.
  void start();
  // Posted by the server's stop: an idle connection closes now, a busy one
  // after its answer; a stream is told to end (connection_stream.cpp).
  void stop();

 private:
  class Sink;
  enum class Moved { kYes, kNo, kFailed };

  // -------- the head (connection_head.cpp)
  void sniff();
  void take_over_http2(std::string received);
  void read_head();
  void parse_head();
  void refuse_head(int status);
  void on_head(int refusal);

  // -------- the body (connection_body.cpp)
  void read_admitted_body(const Admission& adm, bool expect_continue);
  template <class Next>
  void send_continue(Next next);
  void too_large();
  template <class Parser, class Done>
  void read_body(std::optional<Parser>& parser, Done done);
  void body_failed(boost::beast::error_code ec);
  void on_capped_body(boost::beast::error_code ec);
  void on_body(boost::beast::error_code ec);

  // -------- the answer (connection_answer.cpp)
  void dispatch_handler();
  template <class Work>
  void answer(Response res, Work work);
  template <class Guard>
  bool send_now(Response& r, const Guard& guard);
  template <class Guard>
  bool send_shared_now(Response& r, const Guard& guard, bool again);
  template <class Guard, class Hold, class View>
  bool write_at_once(std::string head, std::string_view body, const Guard& guard, bool again, Hold hold, View view);
  bool keeps_going(bool keep_alive) const { return keep_alive && !server_.stopping.load(); }
  void write_response(Response r, bool keep_alive);
  void write_response_unchecked(Response r, bool keep_alive);
  void write_plain(Response r, bool keep_alive, bool head);
  void after_write(boost::beast::error_code ec, bool again);
  void linger_close();
  void drain_some();
  void close();

  // -------- a streamed answer (connection_stream.cpp)
  void start_stream(Response r, bool keep_alive);
  void watch_client();
  void end_stream(boost::beast::error_code ec);
  void after_stream();
  void run_producer(StreamProducer producer);
  void flush_outbox();
  void write_some_of(std::shared_ptr<std::string> bytes, std::size_t at, bool last);

  // -------- a feed's answer (connection_feed.cpp)
  void start_feed(std::shared_ptr<StreamSource> source, std::string head);
  Moved move_to(boost::asio::io_context& ctx);
  void start_source();
  void pump();
  void wait_for_source(std::chrono::steady_clock::time_point until);
  void release_source();

  // Chunks ready together are gathered into one write up to about this
  // much; a producer waits while more than this is queued unsent.
  static constexpr std::size_t kGatherBytes = 64 * 1024;
  // SO_SNDBUF of a connection on a feed thread (the kernel doubles it).
  static constexpr int kFeedSendBuffer = 32 * 1024;
  // A streaming connection's watching read takes at most this much at once.
  static constexpr std::size_t kWatchRead = 4096;

  // -------- shared by every part
  HttpServer::Impl& server_;
  // The context and socket move once, to a feed thread, when a source's
  // stream starts (see move_to); only on the strand, under the server's
  // lock, which `stop` holds while it reaches the strand.
  boost::asio::io_context* ioc_;
  std::optional<boost::beast::tcp_stream> stream_;
  // Input read and not yet parsed: the rest of a head, a body's bytes, a
  // pipelined request.
  boost::beast::flat_buffer buffer_;
  Request request_;

  // -------- head state
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> head_;
  std::size_t head_bytes_ = 0;
  bool head_timer_armed_ = false;
  bool served_one_ = false;
  // Waiting for a request: the server's stop closes the connection now.
  bool idle_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;

  // -------- body state: one parser at a time, taken over from `head_`
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_parser_;
  std::optional<boost::beast::http::request_parser<connection_parts::DiscardBody>> discard_parser_;
  std::optional<boost::beast::http::request_parser<connection_parts::CappedBody>> capped_parser_;
  // The client may still be sending a body we will not read: the
  // connection lingers before it closes (see linger_close).
  bool unread_body_ = false;

  // -------- answer state
  std::function<Response(Request&)> run_;
  std::function<std::optional<Response>(Request&)> quick_;

  // -------- stream state
  bool streaming_ = false;
  std::optional<std::chrono::milliseconds> stall_limit_;
  std::optional<boost::asio::steady_timer> grace_;
  // The stream in progress keeps the connection once it ends.
  bool keep_stream_ = false;
  // A watching read is pending; and once the stream's last chunk is out, its
  // completion carries on with the connection.
  bool watching_ = false;
  bool stream_done_ = false;
  // A producer's queued chunks, shared with its sink.
  std::shared_ptr<connection_parts::Outbox> outbox_;

  // -------- feed state
  std::shared_ptr<StreamSource> source_;
  // The head of a source's stream until it goes out with the first chunk.
  std::string stream_head_;
  bool source_writing_ = false;
  bool on_feed_thread_ = false;
  std::optional<boost::asio::steady_timer> wake_timer_;
  // When the pending wait of `wake_timer_` ends, while one is pending.
  std::optional<std::chrono::steady_clock::time_point> wake_timer_at_;

  connection_parts::ConnectionCount counted_;
};

}  // namespace dadid::net::server
