#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dadid::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct MockResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Wait this long before answering (cut short when the server goes away).
  std::chrono::milliseconds delay{0};
  // Keep the connection open without answering until the server goes away
  // (a peer that accepted but hangs).
  bool no_answer = false;
  // Extra response headers, written as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Send the head and only this many bytes of the body, then close the
  // connection (a transfer cut off half way). Content-Length still names the
  // whole body.
  std::optional<std::size_t> cut_after;
};

// A small blocking HTTP/1.1 server on 127.0.0.1 with an ephemeral port that
// stands in for a peer in tests: it records every request and answers each
// with what `responder` returns. Connections are served side by side, one
// request per connection. A HEAD request gets the head of the answer
// (Content-Length of its body) and no body.
class MockHttpServer {
 public:
  using Responder = std::function<MockResponse(const RecordedRequest&)>;

  explicit MockHttpServer(Responder responder = [](const RecordedRequest&) { return MockResponse{}; });
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  Responder responder_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  // Each connection is served on a thread of its own, so answers may overlap
  // (and `responder` may run on several threads at once). Touched by the
  // accepting thread only.
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace dadid::testing
