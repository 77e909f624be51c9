// GET /stream beside clients that read nothing, through the built
// `daziv-ivozer serve`: hundreds of /stream clients with small receive
// buffers open and never read, while prompts are posted. Every prompt is
// answered, a reading client still gets every event in order, and each
// stalled client, once it reads again, finds the events its buffers held, one
// lag notice counting the ones the bus overwrote meanwhile, and the newest.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kStalled = 300;
constexpr int kPrompts = 300;

// A /stream client that asked for a small receive buffer before connecting
// (so its window is small from the first byte) and reads only when told.
class StalledClient {
 public:
  explicit StalledClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    const std::string req = "GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer bearer-tok\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("send");
    }
  }
  ~StalledClient() { ::close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  // Reads until `done(bytes so far)` or the time-out; false on time-out or
  // when the daemon closed the connection first.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!done(in_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& bytes() const { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
};

// The JSON of every `data:` line in raw (chunked) stream bytes, in order.
// Each frame is one chunk, so a data line is never split by chunk framing.
std::vector<json> data_lines(const std::string& raw) {
  std::vector<json> out;
  for (std::size_t at = raw.find("data: "); at != std::string::npos; at = raw.find("data: ", at)) {
    const std::size_t end = raw.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(json::parse(raw.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

std::string prompt_id(int i) { return "p" + std::to_string(i); }

class StreamFanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    serve_.emplace(dir_ / "config.toml",
                   "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                       (dir_ / "ledger.sqlite").string() + "\"\n",
                   dir_ / "home");
  }
  void TearDown() override {
    serve_->process().send_signal(SIGTERM);
    EXPECT_EQ(serve_->process().wait(30s), 0);
  }

  testing::RawResponse post(const std::string& target, const std::string& body) {
    return testing::raw_http(serve_->port(), "POST " + target +
                                                 " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer capture-tok\r\n"
                                                 "Content-Type: application/json\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  testing::TempDir dir_;
  std::optional<testing::ServeProcess> serve_;
};

TEST_F(StreamFanOut, PromptsAreAnsweredWhileHundredsOfClientsReadNothingAndNoneMissesAnEventUntold) {
  const auto port = serve_->port();
  ASSERT_EQ(post("/sessions", R"({"id":"ses","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z",)"
                              R"("redactionPolicyVersion":"v1"})")
                .status,
            200);

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < kStalled; ++i) stalled.push_back(std::make_unique<StalledClient>(port));
  // Each is subscribed once its head arrives; after that it reads nothing.
  for (auto& c : stalled) {
    ASSERT_TRUE(c->read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 10s));
    ASSERT_TRUE(c->bytes().starts_with("HTTP/1.1 200 OK\r\n")) << c->bytes();
  }

  // One client that keeps reading, on a thread of its own.
  testing::RawHttpConnection reader(port);
  reader.send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
  ASSERT_EQ(reader.read_head().status, 200);
  std::vector<std::string> read;
  std::atomic<int> read_count{0};
  std::thread reading([&] {
    while (read.size() < kPrompts) {
      const auto data = testfix::next_stream_data(reader, 30s);
      if (data == "<none>") return;
      read.push_back(data);
      read_count.store(static_cast<int>(read.size()));
    }
  });
  // The reading client is the control, not the subject: on a busy machine
  // its thread can be held off the CPU for longer than the bus's 256 events
  // take to post, and it would then lag like a stalled one. The prompts
  // therefore wait for it to come within 64 events now and then.
  const auto let_the_reader_keep_up = [&](int posted) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_count.load() < posted - 64 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };

  // Prompts big enough that a few fill a stalled client's buffers, and more
  // of them than the bus holds; each text its own, so that no repetition
  // brings a codify proposal into the stream.
  std::uint32_t seed = 1;
  const auto words = [&] {
    std::string out;
    // Within the summary's cap: a letter and a space may end the last step.
    while (out.size() < 8 * 1024 - 1) {
      seed = seed * 1664525u + 1013904223u;
      out += static_cast<char>('a' + (seed >> 24) % 26);
      if ((seed >> 8) % 7 == 0) out += ' ';
    }
    return out;
  };
  for (int i = 0; i < kPrompts; ++i) {
    const auto r = post("/sessions/ses/events",
                        R"({"id":")" + prompt_id(i) +
                            R"(","sessionId":"ses","kind":"task_prompt","observedAt":"2026-03-01T10:00:01.000Z",)"
                            R"("summary":")" + words() + R"("})");
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    if (r.status != 200) break;
    if (i % 32 == 31) let_the_reader_keep_up(i + 1);
  }

  // Joined before any fatal check, which would leave the thread running.
  reading.join();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kPrompts))
      << "the reading client's last event: " << (read.empty() ? "none" : read.back().substr(0, 120));
  for (int i = 0; i < kPrompts; ++i) {
    const auto event = json::parse(read[i]);
    ASSERT_EQ(event["type"], "prompt") << read[i].substr(0, 200);
    EXPECT_EQ(event["eventId"], prompt_id(i));
  }

  // Stalled clients, read now: the events their buffers held from the first
  // on, then at most one lag notice and every event up to the last, so that
  // what they saw and what was dropped add up to every prompt. Whether one
  // lags at all depends on how much the kernel buffers for its socket.
  const std::string last = R"("eventId":")" + prompt_id(kPrompts - 1) + "\"";
  bool any_lagged = false;
  for (const int which : {0, kStalled / 2, kStalled - 1}) {
    SCOPED_TRACE(which);
    auto& c = *stalled[static_cast<std::size_t>(which)];
    ASSERT_TRUE(c.read_until([&](const std::string& b) { return b.find(last) != std::string::npos; }, 30s))
        << "the stalled client was dropped or never got the newest event";
    ASSERT_TRUE(c.read_until([](const std::string& b) { return b.ends_with("\n\n\r\n"); }, 10s));
    const auto frames = data_lines(c.bytes());
    std::size_t lag_at = frames.size();
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (frames[f]["type"] == "lagged") {
        ASSERT_EQ(lag_at, frames.size()) << "a second lag notice";
        lag_at = f;
      }
    }
    const bool lagged = lag_at < frames.size();
    any_lagged = any_lagged || lagged;
    int dropped = 0;
    if (lagged) {
      ASSERT_GT(lag_at, 0u) << "the buffered events come first";
      dropped = frames[lag_at]["dropped"].get<int>();
      EXPECT_GT(dropped, 0);
      EXPECT_NE(c.bytes().find("data: {\"dropped\":" + std::to_string(dropped) + ",\"type\":\"lagged\"}\n\n"),
                std::string::npos);
    }
    int next = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (f == lag_at) {
        next += dropped;
        continue;
      }
      EXPECT_EQ(frames[f]["eventId"], prompt_id(next)) << f;
      ++next;
    }
    EXPECT_EQ(next, kPrompts);
    // What the bus still held for it: at most its 256 events.
    if (lagged) {
      EXPECT_LE(frames.size() - lag_at - 1, 256u);
    }
  }
  if (any_lagged) {
    EXPECT_TRUE(serve_->process().wait_for_line(testing::BackgroundProcess::Stream::kErr, "stream client lagged",
                                                std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace dadid::daemon::http
