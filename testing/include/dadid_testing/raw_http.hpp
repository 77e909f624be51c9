#pragma once

// A raw HTTP/1.1 client for tests of our own servers: the caller writes the
// exact request bytes (header names, repeats and odd bytes included) and
// reads back the status, the headers in order and the body, de-chunked. A
// streamed body can be read piece by piece with a time-out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadid::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class RawHttpConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error on failure.
  explicit RawHttpConnection(std::uint16_t port, std::string host = "127.0.0.1");
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  // Writes all of `bytes`; false when the peer closed or reset first.
  bool send(std::string_view bytes);

  // Reads one whole response: the head, then a body by Content-Length,
  // chunked coding or close. `head_only` for answers to HEAD (no body follows
  // whatever the head says). Throws std::runtime_error on time-out or when the
  // connection ends before a whole response.
  RawResponse read_response(bool head_only = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads only the status line and headers (for streams).
  RawResponse read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // After read_head of a chunked answer: de-chunked body bytes up to and
  // including the first `delimiter`; nullopt on time-out or end of body.
  std::optional<std::string> read_body_until(std::string_view delimiter, std::chrono::milliseconds timeout);
  // True when the chunked body ended (the last chunk) or the peer closed
  // within the time-out.
  bool body_ended(std::chrono::milliseconds timeout);

  // True when the peer closed the connection within the time-out.
  bool peer_closed(std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string take_line(std::chrono::steady_clock::time_point deadline);
  bool decode_chunks(std::chrono::steady_clock::time_point deadline, bool wait);

  int fd_ = -1;
  std::string in_;             // raw bytes received and not consumed
  std::string body_;           // de-chunked bytes not yet handed out
  bool eof_ = false;
  bool chunks_done_ = false;
};

// A TCP connection to host:port (an IPv4 address); throws
// std::runtime_error on failure. The caller owns the descriptor.
int connect_tcp(std::uint16_t port, const std::string& host = "127.0.0.1");

// Writes all of `bytes` to `fd`; false when the peer closed or reset first.
bool send_all(int fd, std::string_view bytes);

// One request on a fresh connection.
RawResponse raw_http(std::uint16_t port, std::string_view request_bytes, bool head_only = false);

}  // namespace dadid::testing
