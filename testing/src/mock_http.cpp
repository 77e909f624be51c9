/*
 * Runs a small HTTP/1.1 server on a loopback port for tests. The constructor opens the socket and
 * starts serve() on a thread, which accepts connections and gives each its own thread running
 * handle(). That reads one request, asks responder_ for the answer, records the request under mu_
 * and sends the answer before the connection is closed. The destructor writes one byte to the
 * wake_ pipe, which ends serve() and any answer waiting on a delay or held back.
 */
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/raw_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace dadid::testing {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, which
  // a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

MockHttpServer::MockHttpServer(Responder responder) : responder_(std::move(responder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back for base_url().
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { serve(); });
}

MockHttpServer::~MockHttpServer() {
  const char b = 'x';
  // Nobody reads this byte, so the pipe stays readable and one write wakes every thread that polls
  // it. The descriptors are closed after the join, when no thread uses them any more.
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string MockHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> MockHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MockHttpServer::serve() {
  // Every connection thread ends once the wake byte is there (a hanging or
  // delayed answer waits on it too).
  struct JoinAll {
    // The destructor runs on each way out of serve(), so the connection threads are joined before
    // serve()'s own thread ends.
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) t.join();
    }
  } join_all{connections_};
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections_.emplace_back([this, fd] {
          handle(fd);
          ::close(fd);
        });
      }
    }
  }
}

void MockHttpServer::handle(int fd) {
  std::string data;
  char buf[4096];
  auto read_more = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  RecordedRequest req;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // Names are stored in lower case so that the look-ups below match whatever case the client
    // used; a repeated name keeps the last value.
    if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  if (auto it = req.headers.find("expect"); it != req.headers.end() && lower(it->second) == "100-continue") {
    // A client that sent Expect may hold back its body until this arrives, so it must go out
    // before the body is read.
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  data.erase(0, head_end + 4);
  while (data.size() < length) {
    if (!read_more()) return;
  }
  req.body = data.substr(0, length);
  // Called without the lock, so a responder may run on several connection threads at once.
  const MockResponse resp = responder_(req);
  {
    std::lock_guard lock(mu_);
    // Recorded before the delay and the answer, so a client that has its answer finds its request
    // in requests().
    requests_.push_back(req);
  }
  if (resp.delay.count() > 0) {
    pollfd p{wake_[0], POLLIN, 0};
    // Zero means that the delay ran out; anything else, such as the wake byte, ends the connection
    // unanswered.
    if (::poll(&p, 1, static_cast<int>(resp.delay.count())) != 0) return;
  }
  if (resp.no_answer) {
    // Wait for the destructor's wake byte; leave it unread so serve() sees it.
    pollfd p{wake_[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  out += "Content-Type: " + resp.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  send_all(fd, out);
  if (req.method != "HEAD") {
    // Content-Length above gives the full size even when the body is cut: a body of 10 with
    // cut_after 4 promises 10 and sends 4 before the close.
    const std::size_t n = std::min(resp.body.size(), resp.cut_after.value_or(resp.body.size()));
    send_all(fd, std::string_view(resp.body).substr(0, n));
  }
}

}  // namespace dadid::testing
