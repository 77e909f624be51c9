/*
 * Speaks HTTP/1.1 over a plain socket for tests that need to see the exact exchange. fill() adds
 * received bytes to in_, take_line() and decode_chunks() take them out, and decoded chunk data
 * collects in body_. A caller sends bytes, then either calls read_response() for a whole answer or
 * read_head() followed by read_body_until() or body_ended() to follow a chunked stream. raw_http()
 * does one exchange on a new connection.
 */
#include "dadid_testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dadid::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

int connect_tcp(std::uint16_t port, const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes a numeric IPv4 address, so a name such as localhost is refused.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(err));
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of killing the process
    // with SIGPIPE. The call may take part of the bytes, so the loop goes on with the rest.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port, std::string host) : fd_(connect_tcp(port, host)) {}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConnection::send(std::string_view bytes) { return send_all(fd_, bytes); }

// Reads what is available (waiting up to the deadline); false on time-out or
// end of input.
bool RawHttpConnection::fill(Clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // With the deadline past, poll still looks once without waiting, so data that is already there
  // gets read.
  const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
  if (ready <= 0) return false;
  char buf[65536];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawHttpConnection::take_line(Clock::time_point deadline) {
  while (true) {
    const auto pos = in_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = in_.substr(0, pos);
      in_.erase(0, pos + 2);
      return line;
    }
    if (!fill(deadline)) throw std::runtime_error(eof_ ? "connection closed mid-response" : "time-out reading a line");
  }
}

RawResponse RawHttpConnection::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  RawResponse r;
  const std::string status_line = take_line(deadline);
  // "HTTP/1.1 200 OK"
  const auto sp1 = status_line.find(' ');
  if (sp1 == std::string::npos || status_line.compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("bad status line: " + status_line);
  }
  const auto sp2 = status_line.find(' ', sp1 + 1);
  // For the line "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the three characters from 9 are
  // parsed. Without a reason the second space is missing and the rest of the line is taken.
  r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  while (true) {
    const std::string line = take_line(deadline);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    r.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  // Resets the body state for this response. in_ is kept, since it may already hold the start of
  // the body.
  body_.clear();
  chunks_done_ = false;
  return r;
}

// Moves whole chunks from the raw input to the body; with `wait`, reads more
// input first when no whole chunk is there. False on time-out or end.
bool RawHttpConnection::decode_chunks(Clock::time_point deadline, bool wait) {
  bool progressed = false;
  while (!chunks_done_) {
    const auto eol = in_.find("\r\n");
    if (eol != std::string::npos) {
      // The size is hexadecimal, so "1a" means 26; stoul stops at a semicolon, which leaves out
      // any chunk extension.
      const std::size_t size = std::stoul(in_.substr(0, eol), nullptr, 16);
      if (size == 0) {
        // Last chunk: no trailers are expected, so just the final CRLF.
        if (in_.size() >= eol + 4) {
          in_.erase(0, eol + 4);
          chunks_done_ = true;
          return true;
        }
      } else if (in_.size() >= eol + 2 + size + 2) {
        // The size line, the data and the closing CRLF must all be there: "5\r\nhello\r\n" has eol
        // 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
        body_.append(in_, eol + 2, size);
        in_.erase(0, eol + 2 + size + 2);
        progressed = true;
        continue;
      }
    }
    // Data just moved is handed back before waiting for more, so the caller can search it at once.
    if (progressed || !wait) return progressed;
    if (!fill(deadline)) return false;
  }
  return progressed;
}

std::optional<std::string> RawHttpConnection::read_body_until(std::string_view delimiter,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto pos = body_.find(delimiter);
    if (pos != std::string::npos) {
      // The delimiter is part of the result, and what follows it stays in body_ for the next call.
      std::string out = body_.substr(0, pos + delimiter.size());
      body_.erase(0, pos + delimiter.size());
      return out;
    }
    if (chunks_done_) return std::nullopt;
    if (!decode_chunks(deadline, true)) {
      if (chunks_done_) continue;
      return std::nullopt;
    }
  }
}

bool RawHttpConnection::body_ended(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Either the last chunk or a closed connection counts as the end. Chunks met on the way stay in
  // body_.
  while (!chunks_done_ && !eof_) {
    if (!decode_chunks(deadline, true) && Clock::now() >= deadline) break;
  }
  return chunks_done_ || eof_;
}

bool RawHttpConnection::peer_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    // Bytes that still arrive are kept in in_ and do not count as a close; fill() failing without
    // eof_ means that nothing came in time.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

RawResponse RawHttpConnection::read_response(bool head_only, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  RawResponse r = read_head(timeout);
  // Interim answers (100 Continue) are skipped.
  while (r.status >= 100 && r.status < 200) r = read_head(timeout);
  // These answers have no body whatever their headers say, so waiting for one would run into the
  // time-out.
  if (head_only || r.status == 204 || r.status == 304) return r;
  const auto te = r.header("transfer-encoding");
  if (te && iequals(*te, "chunked")) {
    while (!chunks_done_) {
      if (!decode_chunks(deadline, true) && !chunks_done_) {
        throw std::runtime_error(eof_ ? "connection closed mid-body" : "time-out reading a chunked body");
      }
    }
    r.body = std::move(body_);
    body_.clear();
    return r;
  }
  if (const auto cl = r.header("content-length")) {
    const std::size_t want = std::stoul(*cl);
    while (in_.size() < want) {
      if (!fill(deadline)) throw std::runtime_error(eof_ ? "connection closed mid-body" : "time-out reading a body");
    }
    r.body = in_.substr(0, want);
    // Bytes past the length stay for the next response on this connection.
    in_.erase(0, want);
    return r;
  }
  // With neither header the body runs until the peer closes. fill() returns false for a time-out
  // too, so eof_ tells the two apart.
  while (fill(deadline)) {
  }
  if (!eof_) throw std::runtime_error("time-out reading a body to close");
  r.body = std::move(in_);
  in_.clear();
  return r;
}

RawResponse raw_http(std::uint16_t port, std::string_view request_bytes, bool head_only) {
  RawHttpConnection conn(port);
  // A server may answer early and stop reading; the answer is still read.
  conn.send(request_bytes);
  return conn.read_response(head_only);
}

}  // namespace dadid::testing
