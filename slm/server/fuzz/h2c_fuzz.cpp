// libFuzzer target: the model server's HTTP/2 connection fed any frames
// after the client's preface (HEADERS, CONTINUATION, SETTINGS, WINDOW_UPDATE,
// RST_STREAM, DATA, ...) over a socket pair, with a service that answers at
// once, from the head, with a body, or as a stream. It must not crash, hang
// or leak; no request may reach the service with a header list past the cap
// the connection advertises; the connection ends once its input does.

#include "slm/server/h2c.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.hpp"

namespace {

using dadid::fuzz::check;
using dadid::net::server::Admission;
using dadid::net::server::ChunkSink;
using dadid::net::server::Request;
using dadid::net::server::Response;

// The client's preface and its first SETTINGS (empty): the input is all
// that follows, so that none of it is spent on the part every client sends.
constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33};
constexpr std::size_t kHeaderListCap = 64 * 1024;

// What the service can see of the decoded list, counted as the cap counts
// it; the pseudo-headers it does not see only make the true size larger.
std::size_t visible_list(const Request& r) {
  std::size_t n = (7 + r.method.size() + 32) + (5 + r.target.size() + 32);
  for (const auto& f : r.headers) n += f.name.size() + f.value.size() + 32;
  return n;
}

class FuzzService final : public dadid::net::server::Service {
 public:
  Admission admit(Request& head) const override {
    check(visible_list(head) <= kHeaderListCap);
    if (head.path == "/early") return Admission::respond(Response::text(200, "early"));
    Admission a;
    if (head.path == "/discard") {
      a.run = [](Request& r) { return Response::text(200, std::to_string(r.body.size())); };
      return a;
    }
    a.body_limit = 1024;
    a.run = [](Request& r) {
      check(visible_list(r) <= kHeaderListCap);
      check(r.body.size() <= 1024);
      if (r.path == "/stream") {
        Response s;
        s.stream = [](ChunkSink& sink) {
          for (int i = 0; i < 3 && sink.write("data: " + std::to_string(i) + "\n\n"); ++i) {
          }
        };
        return s;
      }
      // Past the initial window: the rest waits for WINDOW_UPDATE.
      if (r.path == "/big") return Response::text(200, std::string(70000, 'b'));
      return Response::text(200, r.body);
    };
    return a;
  }
  Response body_too_large(const Request&) const override { return Response::empty(413); }
};

// Reads whatever the server answers on the client's end, until it closes;
// one thread for the whole run, as a thread per input costs more than most
// inputs.
class Drain {
 public:
  Drain() : thread_([this] { loop(); }) {}
  void start(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fd_ < 0; });
  }

 private:
  void loop() {
    char buf[16384];
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mu_);
      fd_ = -1;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzService service;
  static const std::atomic<bool> stopping{false};
  // Whole inputs fit the socket's buffer: written and ended before the
  // server reads.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int client = fds[1];
  const int buffer = 256 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t at = 0;
  while (at < size) {
    const auto n = ::send(client, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  static Drain* const drain = new Drain;  // runs until the process ends
  drain->start(client);
  // Owns fds[0] and closes it once the connection ends.
  qx_slm::server::serve_http2_connection(fds[0], std::string(kPreface), service, stopping);
  drain->wait();
  ::close(client);
  return 0;
}
