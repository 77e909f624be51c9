// The built daemon against hostile or sloppy HTTP/1.1 clients: heads and
// trailers past the limit, malformed framing, connections that never finish
// their head or sit idle, more connections than the cap, and many stream
// clients. Each must get its answer (or its close) while the daemon stays up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpConnection;

// The status of the one answer to `bytes`, or 0 when none came (the
// connection broke or the process died).
int answer_status(std::uint16_t port, const std::string& bytes) {
  try {
    return testing::raw_http(port, bytes).status;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string chunked_get(const std::string& target, const std::string& trailer) {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
         trailer + "\r\n";
}

std::string repeated(std::string_view line, std::size_t times) {
  std::string out;
  out.reserve(line.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += line;
  return out;
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

long proc_status_number(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

class HostileHttp : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& env = {}) { daemon_.emplace(dir_.path(), "", env); }
  bool healthy() { return answer_status(daemon_->port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n") == 200; }

  testing::TempDir dir_;
  std::optional<testfix::DaemonProcess> daemon_;
};

TEST_F(HostileHttp, MalformedAndOversizedRequestsAreAnsweredAndTheDaemonStaysUp) {
  start();
  const auto port = std::to_string(daemon_->port());
  const std::string body = "{\"a\":1}";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      // One trailer field too large for the parser to store.
      {"trailer field of 66,000 bytes", chunked_get("/health", "X-Big: " + std::string(66000, 'a') + "\r\n"), 431},
      {"trailer field of 65,000 bytes", chunked_get("/health", "X-Big: " + std::string(65000, 'a') + "\r\n"), 200},
      // Small trailer lines count together against the head limit.
      {"1 MB of small trailer lines", chunked_get("/health", repeated("X-T: 1\r\n", 131072)), 431},
      {"trailer on a token route's body",
       "POST /sessions HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer cap\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n7\r\n" + body + "\r\n0\r\nX-Big: " + std::string(66000, 'a') + "\r\n\r\n",
       431},
      {"absolute-form target", "GET http://127.0.0.1:" + port + "/health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       200},
      {"absolute-form target with a query", "GET http://127.0.0.1:" + port + "/health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       200},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"obs-fold line", "GET /health HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"bad chunk-size line",
       "POST /sessions HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer cap\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400},
      {"gzip before chunked",
       "POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
      {"head of 70,000 bytes", "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_status(daemon_->port(), c.bytes), c.status) << c.name;
    ASSERT_TRUE(healthy()) << "after: " << c.name;
  }
  EXPECT_FALSE(daemon_->logged("terminate called", 0ms));
}

TEST_F(HostileHttp, UnfinishedHeadsAndIdleConnectionsAreClosed) {
  start({{"DADID_HTTP_HEAD_TIMEOUT_MS", "300"}, {"DADID_HTTP_IDLE_TIMEOUT_MS", "800"}});
  // Opened and silent, or a head that never ends (one byte at a time keeps
  // coming, so only a limit on the whole head closes it).
  RawHttpConnection silent(daemon_->port());
  RawHttpConnection dribbling(daemon_->port());
  dribbling.send("GET /health HTTP/1.1\r\n");
  const auto started = std::chrono::steady_clock::now();
  bool dribble_closed = false;
  while (std::chrono::steady_clock::now() - started < 5s) {
    if (!dribbling.send("X")) {
      dribble_closed = true;
      break;
    }
    if (dribbling.peer_closed(50ms)) {
      dribble_closed = true;
      break;
    }
  }
  EXPECT_TRUE(dribble_closed);
  EXPECT_TRUE(silent.peer_closed(5s));

  // A kept-alive connection is served, then closed once idle past its limit.
  RawHttpConnection kept(daemon_->port());
  kept.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(kept.read_response().status, 200);
  std::this_thread::sleep_for(400ms);  // past the head limit, within the idle one
  kept.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(kept.read_response().status, 200);
  EXPECT_TRUE(kept.peer_closed(5s));
  EXPECT_TRUE(healthy());
}

TEST_F(HostileHttp, ConnectionsPastTheCapAreRefusedAndLoggedOnce) {
  start({{"DADID_HTTP_MAX_CONNECTIONS", "16"}});
  std::vector<std::unique_ptr<RawHttpConnection>> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<RawHttpConnection>(daemon_->port()));
  // Let the daemon accept them all before going past the cap.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer_status(daemon_->port(), "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"), 503) << i;
  }
  EXPECT_TRUE(daemon_->logged("connection limit reached"));
  int lines = 0;
  for (const auto& l : daemon_->process().lines(testfix::DaemonProcess::Stream::kErr)) {
    if (l.find("connection limit reached") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  held.clear();
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = healthy();
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
}

TEST_F(HostileHttp, StreamClientsHoldNoThreadAndEndedStreamsAreReleased) {
  start();
  const int pid = daemon_->process().pid();
  const auto open_stream = [&] {
    auto c = std::make_unique<RawHttpConnection>(daemon_->port());
    c->send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n");
    EXPECT_EQ(c->read_head().status, 200);
    return c;
  };
  // One stream first, so that whatever a first stream sets up is counted.
  auto first = open_stream();
  const long threads_before = proc_status_number(pid, "Threads:");
  std::vector<std::unique_ptr<RawHttpConnection>> streams;
  for (int i = 0; i < 300; ++i) streams.push_back(open_stream());
  const long threads_with = proc_status_number(pid, "Threads:");
  EXPECT_LT(threads_with - threads_before, 20) << "before " << threads_before << " with " << threads_with;
  EXPECT_TRUE(healthy());

  // Clients that leave are noticed at once: their sockets close without
  // waiting for the next keep-alive frame (15 s away).
  const auto fds_with = open_descriptors(pid);
  streams.clear();
  std::size_t fds_after = fds_with;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    fds_after = open_descriptors(pid);
    if (fds_after + 290 <= fds_with) break;
  }
  EXPECT_LE(fds_after + 290, fds_with) << "with " << fds_with << " after " << fds_after;
  // The stream still open goes on.
  EXPECT_TRUE(healthy());
  EXPECT_FALSE(first->peer_closed(100ms));
}

}  // namespace
}  // namespace dadid::daemon::http
