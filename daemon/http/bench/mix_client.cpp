// The crowd of mix_bench.py in one native process: CLIENTS keep-alive
// connections to 127.0.0.1:PORT, a thread each, every client drawing GET
// targets at random (its own seed) from the lines of standard input until
// SECONDS have passed. The Python clients took two cores to keep 64
// connections busy, and what they spent waiting for their share of those
// cores counted in every latency; this client spends a few percent of that.
//
//   mix_client PORT SECONDS CLIENTS SEED TIMEOUT_SECONDS < TARGETS
//   mix_client PORT --each N < TARGETS
//
// The second form asks each target N times in turn on one connection (the
// single-client figures the crowd is read against, from the same client).
// Prints one line per request, "<target index> <status> <seconds>", the
// status a number or "timeout" or "closed" (the connection is opened again
// for the next request). Bodies are counted and dropped, never kept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::size_t target = 0;
  int status = 0;  // 0: timed out, -1: closed or unreadable
  double seconds = 0;
};

class Connection {
 public:
  Connection(int port, int timeout_secs) : port_(port), timeout_secs_(timeout_secs), buf_(1 << 18) {}
  ~Connection() { close(); }

  // The answer's status, 0 when the daemon did not answer in time, -1 when
  // the connection closed or the answer could not be read.
  int get(const std::string& request) {
    if (fd_ < 0 && !open()) return -1;
    if (!send_all(request)) return fail();
    // The head.
    std::size_t end;
    while ((end = have().find("\r\n\r\n")) == std::string_view::npos) {
      if (const int r = fill(); r <= 0) return fail(r);
    }
    const std::string_view head = have().substr(0, end);
    const auto sp = head.find(' ');
    if (sp == std::string_view::npos || head.size() < sp + 4) return fail();
    const int status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
    std::optional<std::size_t> length;
    bool chunked = false, close_after = false;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const auto next = head.find("\r\n", at + 2);
      auto line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::string lower(value);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") length = std::strtoull(lower.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && lower.find("chunked") != std::string::npos) chunked = true;
      if (name == "connection" && lower == "close") close_after = true;
    }
    start_ += end + 4;
    if (chunked) {
      for (;;) {
        const auto size_line = line();
        if (!size_line) return fail();
        const auto size = std::strtoull(size_line->c_str(), nullptr, 16);
        if (size == 0) break;
        if (const int r = skip(size + 2); r <= 0) return fail(r);
      }
      // Trailers, up to the empty line.
      for (;;) {
        const auto trailer = line();
        if (!trailer) return fail();
        if (trailer->empty()) break;
      }
    } else if (const int r = skip(length.value_or(0)); r <= 0) {
      return fail(r);
    }
    if (close_after) close();
    return status;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    start_ = stop_ = 0;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval tv{timeout_secs_, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close();
      return false;
    }
    return true;
  }

  std::string_view have() const { return {buf_.data() + start_, stop_ - start_}; }

  // >0 bytes read, 0 closed, -2 timed out, -1 other failure.
  int fill() {
    if (start_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(stop_),
                buf_.begin());
      stop_ -= start_;
      start_ = 0;
    }
    if (stop_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const auto got = ::recv(fd_, buf_.data() + stop_, buf_.size() - stop_, 0);
    if (got > 0) {
      stop_ += static_cast<std::size_t>(got);
      return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return got == 0 ? 0 : -1;
  }

  // Drops `n` bytes of body, read into the one buffer: 1, or as fill().
  int skip(std::size_t n) {
    for (;;) {
      const std::size_t here = std::min(n, stop_ - start_);
      start_ += here;
      n -= here;
      if (n == 0) return 1;
      start_ = stop_ = 0;
      if (const int r = fill(); r <= 0) return r;
    }
  }

  std::optional<std::string> line() {
    std::size_t at;
    while ((at = have().find("\r\n")) == std::string_view::npos) {
      if (fill() <= 0) return std::nullopt;
    }
    std::string out(have().substr(0, at));
    start_ += at + 2;
    return out;
  }

  bool send_all(const std::string& s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
      const auto n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fail(int why = -1) {
    close();
    return why == -2 ? 0 : -1;
  }

  int port_;
  int timeout_secs_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t start_ = 0, stop_ = 0;
};

void print(std::string& out, const Outcome& o) {
  out += std::to_string(o.target);
  out += ' ';
  out += o.status > 0 ? std::to_string(o.status) : (o.status == 0 ? "timeout" : "closed");
  out += ' ';
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.6f", o.seconds);
  out += secs;
  out += '\n';
}

std::vector<std::string> read_requests() {
  std::vector<std::string> requests;
  for (std::string target; std::getline(std::cin, target);) {
    if (target.empty()) continue;
    requests.push_back("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n");
  }
  return requests;
}

Outcome timed(Connection& c, const std::vector<std::string>& requests, std::size_t target) {
  const auto t = Clock::now();
  const int status = c.get(requests[target]);
  return {target, status, std::chrono::duration<double>(Clock::now() - t).count()};
}

int each_in_turn(int port, int times) {
  const auto requests = read_requests();
  if (port <= 0 || times <= 0 || requests.empty()) {
    std::fprintf(stderr, "mix_client: a port, a count and at least one target are needed\n");
    return 2;
  }
  Connection c(port, 600);
  std::string out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (int n = 0; n < times; ++n) print(out, timed(c, requests, i));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[2]) == "--each") return each_in_turn(std::atoi(argv[1]), std::atoi(argv[3]));
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT SECONDS CLIENTS SEED TIMEOUT_SECONDS < TARGETS\n"
                         "       %s PORT --each N < TARGETS\n", argv[0], argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int clients = std::atoi(argv[3]);
  const unsigned long long seed = std::strtoull(argv[4], nullptr, 10);
  const int timeout = std::atoi(argv[5]);
  const auto requests = read_requests();
  if (port <= 0 || seconds <= 0 || clients <= 0 || timeout <= 0 || requests.empty()) {
    std::fprintf(stderr, "mix_client: a port, a time, clients, a time-out and at least one target are needed\n");
    return 2;
  }

  const auto stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::vector<Outcome>> outcomes(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937_64 rng(seed * 1000003ULL + static_cast<unsigned long long>(i));
      std::uniform_int_distribution<std::size_t> pick(0, requests.size() - 1);
      Connection c(port, timeout);
      auto& mine = outcomes[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      while (Clock::now() < stop_at) mine.push_back(timed(c, requests, pick(rng)));
    });
  }
  for (auto& t : threads) t.join();

  std::string out;
  for (const auto& mine : outcomes) {
    for (const auto& o : mine) print(out, o);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
