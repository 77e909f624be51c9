#include "dadid_net/form.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_net/path_trie.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/raw_http.hpp"
#include "../src/handler_pool.hpp"

namespace dadid::net::server {
namespace {

constexpr int kFedLines = 3000;
constexpr int kBigChunks = 48;
constexpr std::size_t kBigChunk = 256 * 1024;

// 8 MiB and "end", in a pattern whose period is no power of two, so a piece
// sent twice or skipped shows.
std::string big_body() {
  std::string body(8 * 1024 * 1024, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return body + "end";
}

using testing::RawHttpConnection;
using testing::raw_http;

TEST(PathTrie, LiteralBeforeCaptureExactMatchAndBacktracking) {
  PathTrie t;
  const auto recent = *t.add("/guidance/recent");
  const auto event = *t.add("/guidance/:event_id");
  const auto merge = *t.add("/decisions/:id/merge");
  const auto keep = *t.add("/decisions/drafts/:id/keep");
  const auto metrics = *t.add("/decisions/drafts/metrics");
  EXPECT_EQ(t.add("/guidance/:other"), event);  // same path, other capture name
  EXPECT_FALSE(t.add("relative"));

  EXPECT_EQ(t.match("/guidance/recent")->id, recent);
  auto m = t.match("/guidance/evt%201");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, event);
  ASSERT_EQ(m->captures.size(), 1u);
  EXPECT_EQ(m->captures[0].first, "event_id");
  EXPECT_EQ(m->captures[0].second, "evt%201");
  EXPECT_EQ(t.match("/decisions/drafts/metrics")->id, metrics);
  EXPECT_EQ(t.match("/decisions/drafts/d1/keep")->id, keep);
  // The literal "drafts" branch has no "merge": the capture takes "drafts".
  m = t.match("/decisions/drafts/merge");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, merge);
  EXPECT_EQ(m->captures[0].second, "drafts");

  for (const char* miss : {"/guidance/", "/guidance", "/Guidance/recent", "/guidance/recent/", "", "guidance/recent",
                           "/guidance//", "/decisions/x/merge/"}) {
    EXPECT_FALSE(t.match(miss)) << miss;
  }
}

TEST(PercentDecode, DecodesPairsAndKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("%ff%FE"), "\xff\xfe");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("a+b%2Bc%20d"), "a b+c d");
}

// A small service: /echo reads up to 16 bytes, /nobody reads none, /early
// answers from the head, /stream writes chunks until stopped.
class TestService : public Service {
 public:
  std::atomic<int> produced{0};
  // /wait: how its handler ended (1 saw the client gone, 2 timed out).
  mutable std::atomic<int> wait_outcome{0};
  // /stall: the producer's write failed.
  mutable std::atomic<bool> stall_write_failed{false};
  // /twice: the outcome of its second write (0 none yet, 1 sent, 2 failed),
  // made once `second_write` turns true.
  mutable std::atomic<bool> second_write{false};
  mutable std::atomic<int> second_outcome{0};
  // /fed-source: its lines start once this turns true.
  mutable std::atomic<bool> feed_go{true};
  // /held-head: its one chunk comes once `first_go` turns true and `wake_first`
  // runs.
  mutable std::atomic<bool> first_go{false};
  mutable std::mutex first_wake_mutex;
  mutable std::function<void()> first_wake;
  void wake_first() const {
    std::function<void()> wake;
    {
      std::lock_guard lock(first_wake_mutex);
      wake = first_wake;
    }
    if (wake) wake();
  }
  // A kept wake holds the server's executor, which must not outlive the
  // server: dropped once the server has stopped, before it goes.
  void drop_first_wake() const {
    std::lock_guard lock(first_wake_mutex);
    first_wake = nullptr;
  }
  // /big-source: such sources alive.
  mutable std::atomic<int> big_sources_alive{0};
  // /source: sources alive, and chunks they sent.
  mutable std::atomic<int> sources_alive{0};
  // /busy-source: its first `next` names its thread here, then holds that
  // thread until `busy_go` turns true (10 s at most).
  mutable std::atomic<bool> busy_go{false};
  mutable std::mutex busy_mutex;
  mutable std::string busy_thread;
  // /later answers from a thread of its own once /release has run.
  mutable std::mutex later_mutex;
  mutable std::condition_variable later_wake;
  mutable bool released = false;
  mutable std::vector<std::thread> answerers;
  // /held: the quick handler puts its answer off and leaves the responder
  // here, with the request's query, for the test to answer from its thread.
  mutable std::mutex held_mutex;
  mutable std::condition_variable held_wake;
  mutable std::deque<std::pair<std::string, Responder>> held;
  // The threads quick handlers ran on.
  mutable std::mutex quick_mutex;
  mutable std::set<std::thread::id> quick_threads;

  std::size_t quick_thread_count() const {
    std::lock_guard lock(quick_mutex);
    return quick_threads.size();
  }

  // The oldest responder held, waiting up to 10 s for one.
  std::pair<std::string, Responder> take_held() const {
    std::unique_lock lock(held_mutex);
    if (!held_wake.wait_for(lock, std::chrono::seconds(10), [&] { return !held.empty(); })) {
      throw std::runtime_error("no answer was put off");
    }
    auto h = std::move(held.front());
    held.pop_front();
    return h;
  }

  ~TestService() override {
    {
      std::lock_guard lock(later_mutex);
      released = true;
    }
    later_wake.notify_all();
    for (auto& t : answerers) t.join();
  }

  Admission admit(Request& head) const override {
    if (head.path == "/early") return Admission::respond(Response::text(401, "no"));
    Admission a;
    if (head.path == "/echo") {
      a.body_limit = 16;
      a.run = [](Request& r) { return Response::text(200, r.method + ":" + r.body + ":" + r.query); };
      return a;
    }
    if (head.path == "/big") {
      // Far more than a socket buffer takes at once.
      a.run = [](Request&) { return Response::text(200, big_body()); };
      return a;
    }
    if (head.path == "/nobody") {
      a.run = [](Request& r) { return Response::text(200, "size " + std::to_string(r.body.size())); };
      return a;
    }
    if (head.path == "/later") {
      a.run = [this](Request&) {
        return Response::later([this](Responder respond) {
          std::lock_guard lock(later_mutex);
          answerers.emplace_back([this, respond] {
            std::unique_lock wait(later_mutex);
            later_wake.wait(wait, [&] { return released; });
            wait.unlock();
            respond(Response::text(200, "later"));
            respond(Response::text(200, "twice"));  // ignored: the first answer counts
          });
        });
      };
      return a;
    }
    if (head.path == "/release") {
      a.run = [this](Request&) {
        {
          std::lock_guard lock(later_mutex);
          released = true;
        }
        later_wake.notify_all();
        return Response::text(200, "released");
      };
      return a;
    }
    if (head.path == "/hold") {
      // Holds its pool thread until released.
      a.run = [this](Request&) {
        std::unique_lock wait(later_mutex);
        later_wake.wait(wait, [&] { return released; });
        return Response::text(200, "held");
      };
      return a;
    }
    if (head.path == "/quick") {
      // Answered on the network thread when asked for "now", else on the pool.
      a.quick = [this](Request& r) -> std::optional<Response> {
        {
          std::lock_guard lock(quick_mutex);
          quick_threads.insert(std::this_thread::get_id());
        }
        if (r.query == "now") return Response::text(200, "quick");
        if (r.query == "later") {
          return Response::later([](Responder respond) { respond(Response::text(200, "quick later")); });
        }
        if (r.query == "throw") throw std::runtime_error("boom");
        return std::nullopt;
      };
      a.run = [](Request&) { return Response::text(200, "pool"); };
      return a;
    }
    if (head.path == "/held") {
      a.quick = [this](Request& r) -> std::optional<Response> {
        return Response::later([this, query = r.query](Responder respond) {
          {
            std::lock_guard lock(held_mutex);
            held.emplace_back(query, std::move(respond));
          }
          held_wake.notify_all();
        });
      };
      return a;
    }
    if (head.path == "/dropped") {
      a.run = [](Request&) { return Response::later([](Responder) {}); };
      return a;
    }
    if (head.path == "/flood") {
      a.run = [](Request&) {
        Response r;
        r.stream = [](ChunkSink& sink) {
          const std::string big(64 * 1024, 'f');
          while (sink.write(big)) {
          }
        };
        return r;
      };
      return a;
    }
    if (head.path == "/wait") {
      // Waits up to 600 ms for its client to go away.
      a.run = [this](Request& r) {
        for (int i = 0; i < 60; ++i) {
          if (r.client_gone()) {
            wait_outcome = 1;
            return Response::abandon();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        wait_outcome = 2;
        return Response::text(200, "waited");
      };
      return a;
    }
    if (head.path == "/stall") {
      a.run = [this](Request&) {
        Response r;
        r.stall_limit = std::chrono::milliseconds(200);
        r.stream = [this](ChunkSink& sink) {
          const std::string big(64 * 1024, 's');
          for (int i = 0; i < 4096; ++i) {
            if (!sink.write(big)) {
              stall_write_failed = true;
              return;
            }
          }
        };
        return r;
      };
      return a;
    }
    if (head.path == "/twice") {
      a.run = [this](Request&) {
        Response r;
        r.stream = [this](ChunkSink& sink) {
          if (!sink.write("first\n")) return;
          while (!second_write.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          second_outcome = sink.write("second\n") ? 1 : 2;
        };
        return r;
      };
      return a;
    }
    if (head.path == "/source") {
      // Sends "n" for each wake, ends at the stop.
      struct Counting : StreamSource {
        explicit Counting(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
        ~Counting() override { --alive_; }
        void start(std::function<void()> wake) override { wake(); }
        Step next(bool stopping) override {
          if (stopping) return {Step::Kind::kEnd, {}, {}};
          if (sent_++ == 0) return {Step::Kind::kChunk, "hello\n", {}};
          return {};
        }
        std::atomic<int>& alive_;
        int sent_ = 0;
      };
      a.run = [this](Request&) {
        Response r;
        r.source = std::make_shared<Counting>(sources_alive);
        return r;
      };
      return a;
    }
    if (head.path == "/busy-source") {
      // "done\n" once let go: a feed whose work keeps its thread busy.
      struct Busy : StreamSource {
        explicit Busy(const TestService& service) : service_(service) {}
        void start(std::function<void()> wake) override { wake(); }
        Step next(bool stopping) override {
          if (stopping || sent_) return {Step::Kind::kEnd, {}, {}};
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          {
            std::lock_guard lock(service_.busy_mutex);
            service_.busy_thread = name;
          }
          for (int i = 0; i < 1000 && !service_.busy_go.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          sent_ = true;
          return {Step::Kind::kChunk, "done\n", {}};
        }
        const TestService& service_;
        bool sent_ = false;
      };
      a.run = [this](Request&) {
        Response r;
        r.source = std::make_shared<Busy>(*this);
        return r;
      };
      return a;
    }
    if (head.path == "/held-head") {
      // "first\n" once let go; until then the head may wait for it for the
      // query's milliseconds.
      struct Held : StreamSource {
        Held(const TestService& service, std::chrono::milliseconds hold) : service_(service), hold_(hold) {}
        void start(std::function<void()> wake) override {
          until_ = std::chrono::steady_clock::now() + hold_;
          std::lock_guard lock(service_.first_wake_mutex);
          service_.first_wake = std::move(wake);
        }
        Step next(bool stopping) override {
          if (stopping || sent_) return {Step::Kind::kEnd, {}, {}};
          if (service_.first_go.load()) {
            sent_ = true;
            return {Step::Kind::kChunk, "first\n", {}};
          }
          if (std::chrono::steady_clock::now() >= until_) return {};
          Step wait{Step::Kind::kWait, {}, until_};
          wait.head_may_wait = true;
          return wait;
        }
        const TestService& service_;
        std::chrono::milliseconds hold_;
        std::chrono::steady_clock::time_point until_;
        bool sent_ = false;
      };
      const auto ms = std::chrono::milliseconds(std::stoll(head.query));
      a.run = [this, ms](Request&) {
        Response r;
        r.source = std::make_shared<Held>(*this, ms);
        return r;
      };
      return a;
    }
    if (head.path == "/big-source") {
      // kBigChunks chunks of 256 KiB of the period-23 pattern, all ready at
      // once; with the query "endless", chunks without end; with "stall",
      // the same and a write may make no progress for 200 ms.
      struct Big : StreamSource {
        Big(std::atomic<int>& alive, bool endless) : alive_(alive), endless_(endless) { ++alive_; }
        ~Big() override { --alive_; }
        void start(std::function<void()> wake) override { wake(); }
        Step next(bool stopping) override {
          if (stopping || (sent_ == kBigChunks && !endless_)) return {Step::Kind::kEnd, {}, {}};
          std::string chunk(kBigChunk, ' ');
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (at_ + i) % 23);
          at_ += chunk.size();
          ++sent_;
          return {Step::Kind::kChunk, std::move(chunk), {}};
        }
        std::atomic<int>& alive_;
        bool endless_;
        int sent_ = 0;
        std::size_t at_ = 0;
      };
      const bool stall = head.query == "stall";
      const bool endless = stall || head.query == "endless";
      a.run = [this, stall, endless](Request&) {
        Response r;
        if (stall) r.stall_limit = std::chrono::milliseconds(200);
        r.source = std::make_shared<Big>(big_sources_alive, endless);
        return r;
      };
      return a;
    }
    if (head.path == "/count") {
      // A stream that ends by itself: "one\n", "two\n", "three\n".
      a.run = [](Request&) {
        Response r;
        r.stream = [](ChunkSink& sink) {
          for (const char* line : {"one\n", "two\n", "three\n"}) {
            if (!sink.write(line)) return;
          }
        };
        return r;
      };
      return a;
    }
    if (head.path == "/count-source") {
      // The same from the network thread.
      struct Lines : StreamSource {
        void start(std::function<void()> wake) override { wake(); }
        Step next(bool) override {
          static const char* const lines[] = {"one\n", "two\n", "three\n"};
          if (sent_ == 3) return {Step::Kind::kEnd, {}, {}};
          return {Step::Kind::kChunk, lines[sent_++], {}};
        }
        int sent_ = 0;
      };
      a.run = [](Request&) {
        Response r;
        r.source = std::make_shared<Lines>();
        return r;
      };
      return a;
    }
    if (head.path == "/many-lines") {
      // The fed source's lines from a producer, written as fast as it can.
      a.run = [](Request&) {
        Response r;
        r.stream = [](ChunkSink& sink) {
          for (int i = 0; i < kFedLines; ++i) {
            if (!sink.write("line " + std::to_string(i) + "\n")) return;
          }
        };
        return r;
      };
      return a;
    }
    if (head.path == "/fed-source") {
      // Lines fed from a thread of its own, woken once per line; nothing
      // until `feed_go` turns true. Ends once all are taken.
      struct Fed : StreamSource {
        explicit Fed(const std::atomic<bool>& go) : go_(go) {}
        ~Fed() override {
          if (feeder_.joinable()) feeder_.join();
        }
        void start(std::function<void()> wake) override {
          feeder_ = std::thread([this, wake = std::move(wake)] {
            while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < kFedLines; ++i) {
              {
                std::lock_guard lock(mu_);
                lines_.push_back("line " + std::to_string(i) + "\n");
                done_ = i + 1 == kFedLines;
              }
              wake();
              if (i % 64 == 0) std::this_thread::yield();
            }
          });
        }
        Step next(bool) override {
          std::lock_guard lock(mu_);
          if (lines_.empty()) return done_ ? Step{Step::Kind::kEnd, {}, {}} : Step{};
          Step step{Step::Kind::kChunk, std::move(lines_.front()), {}};
          lines_.pop_front();
          return step;
        }
        const std::atomic<bool>& go_;
        std::thread feeder_;
        std::mutex mu_;
        std::deque<std::string> lines_;
        bool done_ = false;
      };
      a.run = [this](Request&) {
        Response r;
        r.source = std::make_shared<Fed>(feed_go);
        return r;
      };
      return a;
    }
    if (head.path == "/stream") {
      a.run = [this](Request&) {
        Response r;
        r.headers.push_back({"content-type", "text/event-stream"});
        r.stream = [this](ChunkSink& sink) {
          for (int i = 0; !sink.stopping(); ++i) {
            if (!sink.write("tick " + std::to_string(i) + "\n")) return;
            ++const_cast<TestService*>(this)->produced;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        };
        return r;
      };
      return a;
    }
    return Admission::respond(Response::empty(404));
  }
  Response body_too_large(const Request&) const override { return Response::text(413, "too big"); }
};

struct Running {
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  explicit Running(ServerOptions options = ServerOptions{2, 2}) {
    auto bound = HttpServer::bind("127.0.0.1:0", service, std::move(options));
    if (!bound) throw std::runtime_error(bound.error());
    server = std::move(*bound);
    thread = std::thread([this] { server->serve(); });
  }
  ~Running() {
    server->stop();
    thread.join();
    service->drop_first_wake();
  }
};

TEST(HttpServer, BodiesLimitsEarlyAnswersAndKeepAlive) {
  Running s;
  const auto port = s.server->port();
  EXPECT_EQ(s.server->local_address(), "127.0.0.1:" + std::to_string(port));

  RawHttpConnection conn(port);
  // Two requests on one connection; exactly the limit passes.
  conn.send("POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  auto r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST:0123456789abcdef:x=1");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.has_header("server"));
  conn.send("HEAD /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  r = conn.read_response(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "6");  // "HEAD::": the length of the body it would have
  conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  r = conn.read_response();
  EXPECT_EQ(r.body, "size 0");  // drained, not buffered
  conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 200);  // the drained body did not spill into the next request

  // One byte over, by length and by chunks.
  r = raw_http(port, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n0123456789abcdefg");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "too big");
  r = raw_http(port,
               "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  // A huge declared length (zero-padded, as a fuzzer sent it) is refused
  // before anything is reserved for it.
  r = raw_http(port, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 00000000000000000000512409557603043100\r\n\r\nhello");
  EXPECT_EQ(r.status, 413);
  r = raw_http(port, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, "POST:abc:");

  // An early answer with a body announced closes the connection afterwards.
  RawHttpConnection early(port);
  early.send("POST /early HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  r = early.read_response();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(early.peer_closed(std::chrono::seconds(5)));

  // Garbage gets a bare 400.
  EXPECT_EQ(raw_http(port, "NOT HTTP\r\n\r\n").status, 400);
}

TEST(HttpServer, BodiesInPiecesPipelinedRequestsAndAnswersLargerThanTheSocketTakes) {
  Running s;
  const auto port = s.server->port();
  RawHttpConnection conn(port);
  // The body comes after the head, in two pieces.
  conn.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn.send("defghij");
  auto r = conn.read_response();
  EXPECT_EQ(r.body, "POST:abcdefghij:");
  // Two requests in one write: the first body ends where its length says.
  conn.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
            "POST /echo?n=2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nuv");
  EXPECT_EQ(conn.read_response().body, "POST:xyz:");
  EXPECT_EQ(conn.read_response().body, "POST:uv:n=2");
  // A client slow to read still gets the whole of a large answer, and the
  // connection goes on.
  conn.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 8u * 1024 * 1024 + 3);
  EXPECT_TRUE(r.body == big_body());
  conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(conn.read_response().body, "size 0");
}

TEST(HttpServer, AnswersPutOffFreeTheHandlerThreads) {
  Running s;  // two handler threads
  const auto port = s.server->port();
  // Three requests wait for /release; were each holding a handler thread,
  // /release could never run.
  std::vector<std::unique_ptr<RawHttpConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawHttpConnection>(port));
    waiting.back()->send("GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(raw_http(port, "GET /release HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").body, "released");
  for (auto& c : waiting) {
    const auto r = c->read_response(false, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "later");
    // The connection stays usable for the next request.
    c->send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c->read_response(false, std::chrono::seconds(10)).body, "size 0");
  }
  // A put-off answer that is never given ends as a 500, not a hang.
  EXPECT_EQ(raw_http(port, "GET /dropped HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").status, 500);
}

TEST(HttpServer, AQuickAnswerNeedsNoPoolThread) {
  Running s;  // two handler threads, both held below
  const auto port = s.server->port();
  std::vector<std::unique_ptr<RawHttpConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawHttpConnection>(port));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawHttpConnection c(port);
  for (const auto& [query, body] : std::vector<std::pair<std::string, std::string>>{
           {"now", "quick"}, {"later", "quick later"}, {"now", "quick"}}) {
    c.send("GET /quick?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto r = c.read_response(false, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, body) << query;
  }
  c.send("GET /quick?throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read_response(false, std::chrono::seconds(10)).status, 500);
  // Declined: it waits for a pool thread, and gets one once they are free.
  c.send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  {
    std::lock_guard lock(s.service->later_mutex);
    s.service->released = true;
  }
  s.service->later_wake.notify_all();
  EXPECT_EQ(c.read_response(false, std::chrono::seconds(10)).body, "pool");
  for (auto& h : held) EXPECT_EQ(h->read_response(false, std::chrono::seconds(10)).body, "held");
}

// A request behind a put-off quick answer waits for it: answers keep the
// order of the requests, pipelined or not, and whatever the answer's size.
TEST(HttpServer, APutOffQuickAnswerKeepsTheNextRequestBehindIt) {
  struct Case {
    const char* name;
    bool pipelined;         // the next request came in the same write
    std::size_t body_size;  // a large answer is only partly taken by the socket
  };
  for (const auto& c : {Case{"pipelined", true, 5}, Case{"sent while outstanding", false, 5},
                        Case{"pipelined, large answer", true, 8 * 1024 * 1024}}) {
    Running s;
    RawHttpConnection conn(s.server->port());
    const std::string first = "GET /held?first HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string next = "GET /quick?now HTTP/1.1\r\nHost: a\r\n\r\n";
    conn.send(c.pipelined ? first + next : first);
    auto [query, respond] = s.service->take_held();
    EXPECT_EQ(query, "first");
    if (!c.pipelined) conn.send(next);
    // Time for the next request to be read and, were it not held back,
    // answered ahead of the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string body(c.body_size, 'x');
    respond(Response::text(200, body));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body.size(), body.size()) << c.name;
    EXPECT_TRUE(r.body == body) << c.name;
    EXPECT_FALSE(r.header("connection") == "close") << c.name;
    EXPECT_EQ(conn.read_response().body, "quick") << c.name;
  }
}

// Many requests on one connection, some pipelined, each answered from another
// thread as soon as it is put off: none is lost and none mixed up.
TEST(HttpServer, ManyPutOffQuickAnswersInARowOnOneConnection) {
  Running s;
  constexpr int kRequests = 600;
  std::thread answerer([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto [query, respond] = s.service->take_held();
      respond(Response::text(200, "answer " + query));
    }
  });
  RawHttpConnection conn(s.server->port());
  int sent = 0;
  int batch = 1;
  while (sent < kRequests) {
    const int n = std::min(batch, kRequests - sent);
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += "GET /held?" + std::to_string(sent + i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    conn.send(bytes);
    for (int i = 0; i < n; ++i) {
      const auto r = conn.read_response();
      ASSERT_EQ(r.body, "answer " + std::to_string(sent + i));
    }
    sent += n;
    batch = batch % 4 + 1;
  }
  answerer.join();
}

// The client goes away while its answer is outstanding: nothing breaks, and
// a connection accepted meanwhile (it may be given the same descriptor) is
// not touched by the late answer. One that only stopped sending still gets
// its answer before the connection ends.
TEST(HttpServer, AClientGoneWhileItsAnswerIsOutstanding) {
  enum class Gone { closed, reset, half_closed };
  for (const auto how : {Gone::closed, Gone::reset, Gone::half_closed}) {
    const int n = static_cast<int>(how);
    Running s;
    std::optional<RawHttpConnection> client(std::in_place, s.server->port());
    client->send("GET /held?gone HTTP/1.1\r\nHost: a\r\n\r\n");
    auto [query, respond] = s.service->take_held();
    if (how == Gone::half_closed) {
      ::shutdown(client->fd(), SHUT_WR);
    } else {
      if (how == Gone::reset) {
        linger l{1, 0};
        ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      client.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server sees it go
    RawHttpConnection other(s.server->port());
    other.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(other.read_response().body, "size 0") << n;
    respond(Response::text(200, "late"));
    if (client) {
      EXPECT_EQ(client->read_response().body, "late") << n;
      EXPECT_TRUE(client->peer_closed(std::chrono::seconds(5))) << n;
    }
    other.send("GET /quick?now HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(other.read_response().body, "quick") << n;
    EXPECT_EQ(raw_http(s.server->port(), "GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n").body, "size 0") << n;
  }
}

// A stop while an answer is outstanding waits for it: the answer goes out,
// ends the connection, and the server stops. A request already read behind
// it is not served: the answer said the connection ends.
TEST(HttpServer, StopWaitsForAnOutstandingAnswer) {
  for (const bool pipelined : {false, true}) {
    auto s = std::make_unique<Running>();
    RawHttpConnection conn(s->server->port());
    std::string bytes = "GET /held?1 HTTP/1.1\r\nHost: a\r\n\r\n";
    if (pipelined) bytes += "GET /quick?now HTTP/1.1\r\nHost: a\r\n\r\n";
    conn.send(bytes);
    {
      // Dropped before the server goes: a responder keeps it serving.
      auto [query, respond] = s->service->take_held();
      s->server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop reaches the connection
      respond(Response::text(200, "last"));
    }
    const auto r = conn.read_response();
    EXPECT_EQ(r.body, "last") << pipelined;
    EXPECT_EQ(r.header("connection"), "close") << pipelined;
    EXPECT_TRUE(conn.peer_closed(std::chrono::seconds(5))) << pipelined;
    EXPECT_THROW(conn.read_response(false, std::chrono::milliseconds(100)), std::runtime_error) << pipelined;
    const auto started = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST(HttpServer, EachNetworkThreadServesItsShareOfConnectionsAndEveryOneEndsAtTheStop) {
  auto s = std::make_unique<Running>(ServerOptions{3, 2});
  std::vector<std::unique_ptr<RawHttpConnection>> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(std::make_unique<RawHttpConnection>(s->server->port()));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      conns[i]->send("GET /quick?now HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(conns[i]->read_response().body, "quick") << i;
    }
  }
  // Connections are dealt to the threads in turn.
  EXPECT_EQ(s->service->quick_thread_count(), 3u);

  // The last connection still owes an answer when the server stops; the
  // idle ones, on every thread, close at once.
  conns.back()->send("GET /held?x HTTP/1.1\r\nHost: a\r\n\r\n");
  {
    auto [query, respond] = s->service->take_held();
    s->server->stop();
    for (std::size_t i = 0; i + 1 < conns.size(); ++i) {
      EXPECT_TRUE(conns[i]->peer_closed(std::chrono::seconds(5))) << i;
    }
    respond(Response::text(200, "last"));
  }
  const auto r = conns.back()->read_response();
  EXPECT_EQ(r.body, "last");
  EXPECT_TRUE(conns.back()->peer_closed(std::chrono::seconds(5)));
  const auto started = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpServer, AwaitAnswerWaitsForAPutOffAnswer) {
  EXPECT_EQ(await_answer(Response::text(201, "now")).status, 201);
  std::thread answerer;
  const auto r = await_answer(Response::later([&](Responder respond) {
    answerer = std::thread([respond] { respond(Response::text(202, "later")); });
  }));
  answerer.join();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "later");
  EXPECT_EQ(await_answer(Response::later([](Responder) {})).status, 500);
}

TEST(HttpServer, LargeEarlyRefusalIsStillReadable) {
  Running s;
  std::string big(2 * 1024 * 1024, 'x');
  auto r = raw_http(s.server->port(),
                    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(r.status, 413);
}

TEST(HttpServer, StreamsChunksAndStopEndsThem) {
  auto s = std::make_unique<Running>();
  RawHttpConnection conn(s->server->port());
  conn.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = conn.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "tick 0\n");
  EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "tick 1\n");

  // HEAD gets the head and the producer never runs for it.
  RawHttpConnection head_conn(s->server->port());
  head_conn.send("HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(head_conn.read_response(true).header("content-type"), "text/event-stream");

  // An idle keep-alive connection does not hold the stop up either.
  RawHttpConnection idle(s->server->port());
  idle.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(idle.read_response().status, 200);

  const auto started = std::chrono::steady_clock::now();
  s.reset();  // stop + join serve()
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(conn.body_ended(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.peer_closed(std::chrono::seconds(5)));
}

TEST(HttpServer, StopDoesNotWaitOnAClientThatReadsNothing) {
  auto s = std::make_unique<Running>();
  RawHttpConnection conn(s->server->port());
  conn.send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the socket buffers fill up
  const auto started = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HttpServer, ClientGoneEndsTheProducer) {
  Running s;
  {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    conn.read_head();
    conn.read_body_until("\n", std::chrono::seconds(5));
  }
  // The producer notices at its next writes and returns; it stops counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int seen = s.service->produced.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.service->produced.load(), seen);
}

TEST(HttpServer, AHandlerCanSeeItsClientGoAway) {
  Running s;
  // Still there, with a pipelined request waiting: not gone, and the
  // pipelined request is answered afterwards from the kept bytes.
  {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\nGET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto first = conn.read_response();
    EXPECT_EQ(first.body, "waited");
    EXPECT_EQ(s.service->wait_outcome.load(), 2);
    EXPECT_EQ(conn.read_response().body, "size 0");
  }
  // The same with the pipelined request sent while the handler waits.
  {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(conn.read_response().body, "waited");
    EXPECT_EQ(conn.read_response().body, "size 0");
  }
  // Gone: closed, and reset.
  for (const bool reset : {false, true}) {
    s.service->wait_outcome = 0;
    {
      RawHttpConnection conn(s.server->port());
      conn.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (reset) {
        linger l{1, 0};
        ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }
    for (int i = 0; i < 100 && s.service->wait_outcome.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.service->wait_outcome.load(), 1) << (reset ? "reset" : "closed");
  }
}

// Servers whose source-driven bodies stay on the connection's network thread,
// and whose such connections move to a feed thread of their own.
std::vector<ServerOptions> with_and_without_a_feed_thread() {
  ServerOptions moved{2, 2};
  moved.feed_threads = 1;
  return {ServerOptions{2, 2}, moved};
}

// A source's body larger than the socket takes goes out in parts while the
// client reads nothing for a while: every byte once and in order. With a
// stall limit and a client that never reads, the connection closes and the
// source is released.
TEST(HttpServer, ASourceLargerThanTheSocketTakesArrivesWholeOrStallsOut) {
  for (const auto& options : with_and_without_a_feed_thread()) {
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    std::string expected(kBigChunks * kBigChunk, ' ');
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 23);
    {
      RawHttpConnection conn(s.server->port());
      conn.send("GET /big-source HTTP/1.1\r\nHost: a\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto r = conn.read_response(false, std::chrono::seconds(30));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), expected.size());
      EXPECT_TRUE(r.body == expected);
    }
    {
      RawHttpConnection conn(s.server->port());
      conn.send("GET /big-source?stall HTTP/1.1\r\nHost: a\r\n\r\n");
      // First the source must exist: a count of zero before the request
      // arrives says nothing, and a client that reads would keep it alive.
      for (int i = 0; i < 1000 && s.service->big_sources_alive.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(s.service->big_sources_alive.load(), 1);
      for (int i = 0; i < 1000 && s.service->big_sources_alive.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(s.service->big_sources_alive.load(), 0);
      EXPECT_TRUE(conn.peer_closed(std::chrono::seconds(10)));
    }
  }
}

// The bytes the kernel holds unacknowledged on the server's end of the
// connection from local port `client_port` to `server_port`; -1 when there
// is none.
long long server_send_queue(std::uint16_t server_port, std::uint16_t client_port) {
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from.ends_with(local) && to.ends_with(remote)) return std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// A client that reads nothing of a feed holds only a small send buffer on
// the server: what it has not taken waits in the source, not in kernel
// memory. A connection left on a network thread keeps the kernel's growing
// buffer (the control: the measure can tell them apart).
TEST(HttpServer, AFeedWhoseClientReadsNothingHoldsASmallSendBuffer) {
  long long held[2] = {0, 0};
  for (const bool feed : {false, true}) {
    ServerOptions options{2, 2};
    options.feed_threads = feed ? 1 : 0;
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    RawHttpConnection conn(s.server->port());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    conn.send("GET /big-source?endless HTTP/1.1\r\nHost: a\r\n\r\n");
    // Full once the queue stops growing.
    long long last = -2;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long long now = server_send_queue(s.server->port(), ntohs(addr.sin_port));
      if (now == last && now > 0) break;
      last = now;
    }
    held[feed ? 1 : 0] = last;
  }
  EXPECT_GT(held[0], 256 * 1024) << "the kernel's own buffer grows past the fixed one";
  EXPECT_GT(held[1], 0);
  EXPECT_LE(held[1], 128 * 1024);
}

TEST(HttpServer, AStreamWriteThatMakesNoProgressClosesTheConnection) {
  Running s;
  RawHttpConnection conn(s.server->port());
  conn.send("GET /stall HTTP/1.1\r\nHost: a\r\n\r\n");
  // Read nothing: the socket buffers fill, the next write stalls.
  for (int i = 0; i < 1000 && !s.service->stall_write_failed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(s.service->stall_write_failed.load());
  // Whatever was buffered can still be read, then the connection ends.
  EXPECT_TRUE(conn.peer_closed(std::chrono::seconds(10)));
}

std::size_t virtual_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

TEST(HttpServer, StreamsThatEndedLeaveNoThreadBehind) {
  Running s;
  const auto stream_once = [&] {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n");
    conn.read_head();
  };
  for (int i = 0; i < 5; ++i) stream_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = virtual_kib();
  for (int i = 0; i < 200; ++i) stream_once();
  // Once they have ended, the next stream joins them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stream_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each thread kept unjoined would hold its stack (8 MiB of address space):
  // 1.6 GiB for these; per-thread malloc arenas make up the noise.
  EXPECT_LT(virtual_kib(), before + 800 * 1024) << before;
}

TEST(HttpServer, AClientThatLeavesAStreamIsNoticedAtOnce) {
  for (const auto& options : with_and_without_a_feed_thread()) {
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    {
      RawHttpConnection conn(s.server->port());
      conn.send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(conn.read_head().status, 200);
      EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "first\n");
    }
    // Unread, the close is only learnt when the kernel refuses a later write:
    // the producer's next write would still succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.service->second_write = true;
    for (int i = 0; i < 500 && s.service->second_outcome.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.service->second_outcome.load(), 2);

    // A source is released as soon as its client goes.
    {
      RawHttpConnection conn(s.server->port());
      conn.send("GET /source HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(conn.read_head().status, 200);
      EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "hello\n");
      EXPECT_EQ(s.service->sources_alive.load(), 1);
    }
    for (int i = 0; i < 200 && s.service->sources_alive.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.service->sources_alive.load(), 0);

    // And ends its body at the stop.
    RawHttpConnection open(s.server->port());
    open.send("GET /source HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(open.read_head().status, 200);
    EXPECT_EQ(open.read_body_until("\n", std::chrono::seconds(5)), "hello\n");
    s.server->stop();
    EXPECT_TRUE(open.body_ended(std::chrono::seconds(5)));
  }
}

// A body driven by a source, on a feed thread, holds no other request up
// while it keeps that thread busy (as a feed sent to thousands of clients
// does): with one network thread, the request could not even be accepted
// otherwise.
TEST(HttpServer, AFeedKeepsItsThreadBusyWithoutHoldingOtherRequestsUp) {
  ServerOptions options{1, 2};
  options.feed_threads = 1;
  Running s(options);
  RawHttpConnection feed(s.server->port());
  feed.send("GET /busy-source HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto busy_on = [&] {
    std::lock_guard lock(s.service->busy_mutex);
    return s.service->busy_thread;
  };
  for (int i = 0; i < 500 && busy_on().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(busy_on(), "http-feed");
  RawHttpConnection other(s.server->port());
  other.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  std::optional<int> status;
  try {
    status = other.read_response(false, std::chrono::seconds(5)).status;
  } catch (const std::exception&) {
  }
  s.service->busy_go = true;
  EXPECT_EQ(status, 200);
  const auto r = feed.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done\n");
}

// A stream that ends leaves a kept-alive connection open: the next request,
// pipelined behind it or sent while it ran, is answered on it. A client that
// asked for the close, or speaks HTTP/1.0, still has the connection end.
TEST(HttpServer, AStreamThatEndsKeepsItsConnection) {
  for (const auto& options : with_and_without_a_feed_thread()) {
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    const std::string next = "GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const std::string path : {"/count", "/count-source"}) {
      for (const bool pipelined : {true, false}) {
        const std::string name = path + (pipelined ? " pipelined" : " sent meanwhile");
        RawHttpConnection conn(s.server->port());
        const std::string first = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        conn.send(pipelined ? first + next : first);
        const auto head = conn.read_head();
        EXPECT_EQ(head.status, 200) << name;
        EXPECT_FALSE(head.has_header("connection")) << name;
        EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "one\n") << name;
        if (!pipelined) conn.send(next);
        EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "two\n") << name;
        EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "three\n") << name;
        EXPECT_TRUE(conn.body_ended(std::chrono::seconds(5))) << name;
        EXPECT_EQ(conn.read_response().body, "size 0") << name;
        // And another stream after it.
        conn.send(first);
        EXPECT_EQ(conn.read_response().body, "one\ntwo\nthree\n") << name;
      }
    }
    for (const std::string request : {"GET /count HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                      "GET /count HTTP/1.0\r\n\r\n", "GET /count-source HTTP/1.0\r\n\r\n"}) {
      RawHttpConnection conn(s.server->port());
      conn.send(request + next);
      const auto r = conn.read_response();
      EXPECT_EQ(r.body, "one\ntwo\nthree\n") << request;
      EXPECT_EQ(r.header("connection"), "close") << request;
      EXPECT_TRUE(conn.peer_closed(std::chrono::seconds(5))) << request;
    }
  }
}

// Small pieces made faster than they go out, by a source woken from another
// thread for every line and by a producer: every line arrives once and in
// order, and the body ends, stream after stream on one connection. A source
// with nothing yet still has its head sent at once.
TEST(HttpServer, StreamsOfManySmallPiecesLoseNone) {
  for (const auto& options : with_and_without_a_feed_thread()) {
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    std::string expected;
    for (int i = 0; i < kFedLines; ++i) expected += "line " + std::to_string(i) + "\n";
    RawHttpConnection conn(s.server->port());
    for (const std::string path : {"/fed-source", "/many-lines"}) {
      for (int round = 0; round < 20; ++round) {
        conn.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        const auto r = conn.read_response();
        ASSERT_EQ(r.status, 200) << path << " " << round;
        ASSERT_EQ(r.body, expected) << path << " " << round;
      }
    }
    s.service->feed_go = false;
    conn.send("GET /fed-source HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(conn.read_head(std::chrono::seconds(5)).header("transfer-encoding"), "chunked");
    s.service->feed_go = true;
    EXPECT_EQ(conn.read_body_until("line 2999\n", std::chrono::seconds(10)), expected);
    EXPECT_TRUE(conn.body_ended(std::chrono::seconds(5)));
  }
}

// A source may let its head wait for its first chunk: nothing goes out
// until the chunk is there, then both; or the head goes out alone once the
// time the source gave is over, and the chunk follows when it comes.
TEST(HttpServer, ASourceMayHoldItsHeadForItsFirstChunk) {
  for (const auto& options : with_and_without_a_feed_thread()) {
    SCOPED_TRACE(options.feed_threads);
    Running s(options);
    const auto readable_within = [](const RawHttpConnection& conn, int ms) {
      pollfd p{conn.fd(), POLLIN, 0};
      return ::poll(&p, 1, ms) > 0;
    };
    {
      s.service->first_go = false;
      RawHttpConnection conn(s.server->port());
      conn.send("GET /held-head?60000 HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_FALSE(readable_within(conn, 300));
      s.service->first_go = true;
      s.service->wake_first();
      const auto r = conn.read_response();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "first\n");
    }
    {
      s.service->first_go = false;
      RawHttpConnection conn(s.server->port());
      conn.send("GET /held-head?50 HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(conn.read_head(std::chrono::seconds(10)).status, 200);
      s.service->first_go = true;
      s.service->wake_first();
      EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(10)), "first\n");
      EXPECT_TRUE(conn.body_ended(std::chrono::seconds(5)));
    }
  }
}

// Bytes sent while a body streams are kept for after it only up to the head
// limit: past it they are dropped and the connection ends with the stream
// (never parsed from the middle). A client that sent a request and then
// closed is still noticed at once.
TEST(HttpServer, WhatAClientSendsDuringAStreamIsBounded) {
  ServerOptions options{2, 2};
  options.max_header_bytes = 1024;
  Running s(options);
  {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(conn.read_head().status, 200);
    EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "first\n");
    conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(4096, 'p') +
              "\r\n\r\nGET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server reads it all
    s.service->second_write = true;
    EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "second\n");
    EXPECT_TRUE(conn.body_ended(std::chrono::seconds(5)));
    // Nothing more: no answer to a head read from the middle of those bytes.
    EXPECT_THROW(conn.read_response(false, std::chrono::seconds(5)), std::runtime_error);
  }
  EXPECT_EQ(s.service->second_outcome.load(), 1);
  s.service->second_write = false;
  s.service->second_outcome = 0;
  {
    RawHttpConnection conn(s.server->port());
    conn.send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(conn.read_head().status, 200);
    EXPECT_EQ(conn.read_body_until("\n", std::chrono::seconds(5)), "first\n");
    conn.send("GET /nobody HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.service->second_write = true;
  for (int i = 0; i < 500 && s.service->second_outcome.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.service->second_outcome.load(), 2);
}

// After an answer given from another thread, the wait for the next request
// still has its idle time-out, and a stop still closes the connection at once.
TEST(HttpServer, AConnectionAnsweredFromAnotherThreadWaitsLikeAnyOther) {
  for (const bool stop : {false, true}) {
    ServerOptions options{2, 2};
    options.idle_timeout = std::chrono::milliseconds(stop ? 600000 : 200);
    auto s = std::make_unique<Running>(options);
    RawHttpConnection conn(s->server->port());
    // One request only where the idle time-out is short, so a slow client
    // is not taken for an idle one.
    for (int i = 0; i < (stop ? 3 : 1); ++i) {
      conn.send("GET /held?" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
      auto [query, respond] = s->service->take_held();
      respond(Response::text(200, "answer " + query));
      EXPECT_EQ(conn.read_response().body, "answer " + std::to_string(i)) << stop;
    }
    const auto started = std::chrono::steady_clock::now();
    if (stop) s.reset();
    EXPECT_TRUE(conn.peer_closed(std::chrono::seconds(5))) << stop;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << stop;
  }
}

TEST(HttpServer, AnHttp2PrefaceWithoutAHandlerGetsAClearRefusal) {
  auto server = std::move(*HttpServer::bind("127.0.0.1:0", std::make_shared<TestService>()));
  std::thread t([&] { server->serve(); });
  {
    RawHttpConnection c(server->port());
    c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    const auto r = c.read_response(false, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 505);
    EXPECT_EQ(r.body, "HTTP/2 is not supported by this server; use HTTP/1.1");
    EXPECT_TRUE(c.peer_closed(std::chrono::seconds(5)));
  }
  // A request that merely starts with the same letter is HTTP/1.1.
  EXPECT_EQ(raw_http(server->port(), "POST /nobody HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").status, 200);
  server->stop();
  t.join();
}

// Jobs posted from many threads at once each run exactly once; jobs queued
// behind busy threads run in the order posted, and all of them before join
// returns; a pool asked for no threads still has one.
TEST(HandlerPool, RunsEveryJobOnceAndDrainsTheQueueAtJoin) {
  {
    constexpr int kPosters = 8;
    constexpr int kEach = 5000;
    std::vector<std::atomic<int>> runs(kPosters * kEach);
    HandlerPool pool(4, "test-pool");
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) pool.post([&runs, n = p * kEach + i] { runs[n].fetch_add(1); });
      });
    }
    for (auto& t : posters) t.join();
    pool.join();
    for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
  }
  for (const std::size_t threads : {0u, 1u}) {
    HandlerPool pool(threads, "test-pool");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    pool.post([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) pool.post([&order, i] { order.push_back(i); });
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    pool.join();
    ASSERT_EQ(order.size(), 100u) << threads;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

// A thread that finds no work for a while runs the idle hook once, on
// itself, before it sleeps on; the next job and the next quiet spell run it
// again. (The servers hand back the thread's allocator cache there.)
TEST(HandlerPool, AThreadLeftWithoutWorkRunsTheIdleHookOnceOnItself) {
  std::mutex mu;
  std::condition_variable cv;
  int idles = 0;
  std::thread::id idle_on;
  const auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return idles >= n; });
  };
  HandlerPool pool(
      1, "test-pool",
      [&] {
        std::lock_guard lock(mu);
        ++idles;
        idle_on = std::this_thread::get_id();
        cv.notify_all();
      },
      std::chrono::milliseconds(20));
  ASSERT_TRUE(wait_for(1));
  std::thread::id ran_on;
  pool.post([&] { ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(wait_for(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(idle_on, ran_on);
    EXPECT_NE(idle_on, std::this_thread::get_id());
  }
  // Asleep without a limit now: no third run without a job.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(idles, 2);
  }
  pool.join();
}

TEST(HttpServer, BindErrors) {
  auto svc = std::make_shared<TestService>();
  auto first = HttpServer::bind("127.0.0.1:0", svc);
  ASSERT_TRUE(first);
  const auto taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto again = HttpServer::bind(taken, svc);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("in use"), std::string::npos) << again.error();
  EXPECT_FALSE(HttpServer::bind("no-port", svc));
  auto v6 = HttpServer::bind("[::1]:0", svc);
  if (v6) {
    EXPECT_EQ((*v6)->local_address().rfind("[::1]:", 0), 0u);
  }
}

}  // namespace
}  // namespace dadid::net::server

namespace dadid::net::server {
namespace {

// The quiet hook runs once per quiet spell, only after a whole period with
// no connection opened or closed and no handler running.
TEST(HttpServer, QuietHookOncePerSpellAndNeverWhileAHandlerRuns) {
  std::atomic<int> calls{0};
  ServerOptions options{2, 2};
  options.quiet_after = std::chrono::milliseconds(100);
  options.on_quiet = [&calls] { calls.fetch_add(1); };
  Running s(options);
  const auto port = s.server->port();

  // Nothing happened yet: nothing to give back.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(calls.load(), 0);

  // A handler that runs 600 ms (six periods) on a connection held open.
  RawHttpConnection conn(port);
  conn.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(conn.read_response().body, "waited");
  // Then quiet: one call, however long it stays quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(calls.load(), 1);

  // A connection opened and closed is a new spell.
  { RawHttpConnection other(port); }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(calls.load(), 2);
}

// /shared answers with one body shared by every answer, /owned with a copy
// of it in an owned body.
class SharedBodyService : public Service {
 public:
  // Larger than what the kernel buffers on a loopback connection, so that a
  // client that does not read leaves the write unfinished.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>(big_body() + big_body() + big_body() + big_body());
  Admission admit(Request& head) const override {
    Admission a;
    if (head.path == "/shared") {
      a.run = [this](Request&) { return Response::json(200, body); };
    } else if (head.path == "/owned") {
      a.run = [this](Request&) { return Response::json(200, std::string(*body)); };
    } else {
      return Admission::respond(Response::empty(404));
    }
    return a;
  }
  Response body_too_large(const Request&) const override { return Response::empty(413); }
};

// Answers written from a shared body go out as the owned body would, GET and
// HEAD alike, on connections that go on; a write the client is slow to take
// holds the shared bytes themselves (no copy of them), and lets go once done.
TEST(HttpServer, ASharedBodyIsWrittenAsAnOwnedOneWithoutACopy) {
  const auto service = std::make_shared<SharedBodyService>();
  auto bound = HttpServer::bind("127.0.0.1:0", service, ServerOptions{2, 2});
  ASSERT_TRUE(bound) << bound.error();
  auto server = std::move(*bound);
  std::thread serving([&] { server->serve(); });
  const auto port = server->port();
  const auto wait_for_count = [&](long want) {
    for (int i = 0; i < 500 && service->body.use_count() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return service->body.use_count();
  };

  RawHttpConnection owned_conn(port);
  owned_conn.send("GET /owned HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto owned = owned_conn.read_response();
  ASSERT_EQ(owned.status, 200);

  // Two clients that do not read yet: each unfinished write holds the body.
  RawHttpConnection a(port), b(port);
  a.send("GET /shared HTTP/1.1\r\nHost: a\r\n\r\n");
  b.send("GET /shared HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(wait_for_count(3), 3);
  for (auto* conn : {&a, &b}) {
    const auto got = conn->read_response();
    EXPECT_EQ(got.status, owned.status);
    EXPECT_EQ(got.headers, owned.headers);
    EXPECT_TRUE(got.body == *service->body);
  }
  EXPECT_EQ(wait_for_count(1), 1);

  // HEAD: the length the body has, no body, and the connection goes on.
  a.send("HEAD /shared HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto head = a.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(service->body->size()));
  a.send("GET /shared HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const auto last = a.read_response();
  EXPECT_TRUE(last.body == *service->body);
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(a.peer_closed(std::chrono::seconds(5)));

  server->stop();
  serving.join();
  EXPECT_EQ(service->body.use_count(), 1);
}

}  // namespace
}  // namespace dadid::net::server
