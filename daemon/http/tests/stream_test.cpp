// GET /stream: the handler driven directly (an idle client's lag) and over
// real HTTP (wire forms, late clients, two clients, keep-alive, HEAD).

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/stream.hpp"
#include "dadid_testing/raw_http.hpp"
#include "unused_ledger.hpp"

namespace dadid::daemon::http {
namespace {

namespace bus = daemon::stream;
using namespace std::chrono_literals;
using testing::RawHttpConnection;

// Drives a stream source as the transport does, collecting chunks until it
// has `want` or the body ends; a wait with nothing published ends it too.
std::vector<std::string> collect(net::server::StreamSource& source, std::size_t want) {
  // The loop tests the size before it asks for more, so a source that still has chunks left is not
  // read past `want`.
  std::vector<std::string> frames;
  // The wake callback does nothing because the loop below pulls by itself and has nobody to
  // notify.
  source.start([] {});
  while (frames.size() < want) {
    auto step = source.next(false);
    if (step.kind != net::server::StreamSource::Step::Kind::kChunk) break;
    frames.push_back(std::move(step.chunk));
  }
  return frames;
}

// The index becomes the session id, so a frame can be traced back to the publish call that
// produced it.
bus::ScoringStreamEvent scoring(int i) { return {"s" + std::to_string(i), "judged"}; }

// The expected text is spelled out by hand instead of going through a serializer, so key order and
// the closing blank line are checked as well.
std::string scoring_frame(int i) {
  return "data: {\"type\":\"scoring\",\"sessionId\":\"s" + std::to_string(i) + "\",\"state\":\"judged\"}\n\n";
}

// The client never reads while 300 events are published, so the bus has to discard the oldest ones
// and the stream has to report how many it lost.
TEST(StreamHandler, IdleClientGetsLagNoticeThenTheNewest) {
  AppState state = testfix::state_with_unused_ledger("b");
  net::server::Request req;
  req.method = "GET";
  req.path = "/stream";
  // The receiver is opened by the handler, before the body starts.
  auto res = *stream::stream_events(state, req);
  // The source has not been started yet, so events published from here on already count for this
  // client.
  EXPECT_EQ(state.event_bus.subscriber_count(), 1u);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(*res.header("content-type"), "text/event-stream");
  EXPECT_EQ(*res.header("cache-control"), "no-cache");
  // The buffer keeps 256 events, so of s0 to s299 the oldest 300 - 256 = 44 are lost, and s44 is
  // the first one still readable.
  for (int i = 0; i < 300; ++i) state.event_bus.publish(scoring(i));

  std::ostringstream log;
  // The default logger is global to the process, so it is kept here and put back once the frames
  // are collected.
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // Only level and message are printed; a timestamp would make the exact comparison below
  // impossible.
  sink->set_pattern("%l %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  ASSERT_TRUE(res.source);
  // 257 is one lag notice plus the 256 events still buffered.
  const auto frames = collect(*res.source, 257);
  spdlog::set_default_logger(previous);

  ASSERT_EQ(frames.size(), 257u);
  EXPECT_EQ(frames[0], "data: {\"dropped\":44,\"type\":\"lagged\"}\n\n");
  // frames[1] has to be s44 and frames[256] has to be s299, which shows that the survivors arrive
  // without a gap and in publish order.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(frames[1 + i], scoring_frame(44 + i));
  // The whole captured text is compared, so one catch-up may log one warning and not one per lost
  // event.
  EXPECT_EQ(log.str(), "warning stream client lagged dropped=44 buffer=256\n");

  // The client went away: its receiver is released with the body.
  res.source = nullptr;
  EXPECT_EQ(state.event_bus.subscriber_count(), 0u);
}

// Covers the two cases without an endless body: HEAD, which gets a streaming response with no
// source behind it, and GET on a bus that closes.
TEST(StreamHandler, HeadNeverSubscribesAndAClosedBusEndsTheBody) {
  AppState state = testfix::state_with_unused_ledger("b");
  net::server::Request head;
  head.method = "HEAD";
  auto res = *stream::stream_events(state, head);
  EXPECT_EQ(state.event_bus.subscriber_count(), 0u);
  EXPECT_TRUE(res.stream);
  EXPECT_FALSE(res.source);

  net::server::Request get;
  get.method = "GET";
  res = *stream::stream_events(state, get);
  state.event_bus.publish(scoring(1));
  // The event is published before the close, so it must still be delivered: closing stops the
  // stream only after what was buffered has been read.
  state.event_bus.close();
  ASSERT_TRUE(res.source);
  const auto frames = collect(*res.source, 100);  // ends once the bus is closed and drained
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], scoring_frame(1));
  // collect stops on a wait as well as on an end; asking once more shows that it was the end.
  EXPECT_EQ(res.source->next(false).kind, net::server::StreamSource::Step::Kind::kEnd);
}

// Runs a real server on its own thread. The tests publish through the same state object that the
// router holds, so events reach clients without any HTTP call.
class LiveStream : public ::testing::Test {
 protected:
  void SetUp() override {
    AppState s = testfix::state_with_unused_ledger("tok");
    // The keep-alive time has to be set before the state is moved into a shared const object, and
    // it is short so that the idle test sees several within its time limit.
    s.stream_keep_alive = 400ms;
    state_ = std::make_shared<const AppState>(std::move(s));
    // Port 0 lets the system choose a free port, which the tests then read from the server.
    auto bound = Server::bind("127.0.0.1:0", router(state_));
    ASSERT_TRUE(bound);
    server_.emplace(std::move(*bound));
    thread_ = std::thread([this] { server_->serve(stop_.subscribe()); });
  }
  // The signal must come before the join, since serve would otherwise keep running and the join
  // would block. thread_ must still be joinable when this runs.
  void TearDown() override {
    stop_.send_shutdown();
    thread_.join();
  }
  // Returns only after the response head has been read. The handler subscribes before it answers,
  // so a test may publish straight after this call without losing the event.
  std::unique_ptr<RawHttpConnection> open_stream() {
    auto c = std::make_unique<RawHttpConnection>(server_->port());
    c->send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n");
    const auto head = c->read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    return c;
  }
  // The next event frame, skipping keep-alives.
  static std::string next_event(RawHttpConnection& c) {
    while (true) {
      auto frame = c.read_body_until("\n\n", 5s);
      // A timeout or an ended body gives a marker string, so the caller's comparison fails with
      // readable output.
      if (!frame) return "<none>";
      if (*frame != stream::kKeepAliveFrame) return *frame;
    }
  }

  // The serving thread uses this sender and the server through `this`, so both must stay alive
  // until the thread is joined.
  ShutdownSender stop_;
  SharedState state_;
  std::optional<Server> server_;
  std::thread thread_;
};

TEST_F(LiveStream, WireFormsOrderAndLateClients) {
  auto a = open_stream();
  auto b = open_stream();
  EXPECT_EQ(state_->event_bus.subscriber_count(), 2u);

  // repo and branch are left unset and must appear as null, and the quotes in the text check the
  // JSON escaping.
  bus::PromptStreamEvent prompt;
  prompt.event_id = "evt_1";
  prompt.session_id = "ses_1";
  prompt.agent = "claude_code";
  prompt.observed_at = "2026-03-01T10:00:00.000Z";
  prompt.text = "proceed \"now\"";
  prompt.authorship = protocol::Authorship::kHuman;
  prompt.authorship_basis = protocol::AuthorshipBasis::kDeclaration;
  const std::vector<std::pair<bus::DadidStreamEvent, std::string>> events = {
      {prompt,
       R"(data: {"type":"prompt","eventId":"evt_1","sessionId":"ses_1","agent":"claude_code","repo":null,"branch":null,"observedAt":"2026-03-01T10:00:00.000Z","text":"proceed \"now\"","authorship":"human","authorshipBasis":"declaration"})"
       "\n\n"},
      {bus::ScoringStreamEvent{"ses_1", "queued"}, "data: {\"type\":\"scoring\",\"sessionId\":\"ses_1\",\"state\":\"queued\"}\n\n"},
      {bus::CodifyProposalStreamEvent{"ses_1"}, "data: {\"type\":\"codifyProposal\",\"sessionId\":\"ses_1\"}\n\n"},
      {bus::NudgeStreamEvent{"ndg_1", "evt_1", "ses_1", "proceed", "that was a handoff — decision left with the agent"},
       "data: {\"type\":\"nudge\",\"nudgeId\":\"ndg_1\",\"eventId\":\"evt_1\",\"sessionId\":\"ses_1\",\"pattern\":"
       "\"proceed\",\"copy\":\"that was a handoff — decision left with the agent\"}\n\n"},
  };
  // Everything is published before either client reads, so each one's own queue has to hold all
  // the events in order.
  for (const auto& [event, _] : events) state_->event_bus.publish(event);
  for (const auto& [_, frame] : events) {
    EXPECT_EQ(next_event(*a), frame);
    EXPECT_EQ(next_event(*b), frame);
  }

  // A client that connects later gets nothing published before it.
  state_->event_bus.publish(bus::ScoringStreamEvent{"early", "judging"});
  // Reading "early" here confirms that it was delivered before the late client connects; that
  // client's first event must then be "later".
  EXPECT_EQ(next_event(*a), "data: {\"type\":\"scoring\",\"sessionId\":\"early\",\"state\":\"judging\"}\n\n");
  auto late = open_stream();
  state_->event_bus.publish(bus::ScoringStreamEvent{"later", "judged"});
  EXPECT_EQ(next_event(*late), "data: {\"type\":\"scoring\",\"sessionId\":\"later\",\"state\":\"judged\"}\n\n");
}

TEST_F(LiveStream, KeepAliveHeadAndDisconnect) {
  {
    // The inner block destroys the connection at its end, which is how the client disconnects.
    auto a = open_stream();
    // Idle: the comment comes after the (shortened) idle time, again and again.
    EXPECT_EQ(a->read_body_until("\n\n", 5s), ": dadid-keepalive\n\n");
    EXPECT_EQ(a->read_body_until("\n\n", 5s), ": dadid-keepalive\n\n");
    // An event resets the timer; the next frame is the event.
    state_->event_bus.publish(scoring(7));
    EXPECT_EQ(next_event(*a), scoring_frame(7));
  }
  // The client is gone: noticed at once, which releases its receiver.
  for (int i = 0; i < 100 && state_->event_bus.subscriber_count() > 0; ++i) std::this_thread::sleep_for(50ms);
  // The loop above polls for at most 100 times 50 ms, about 5 s, and this check decides the
  // outcome.
  EXPECT_EQ(state_->event_bus.subscriber_count(), 0u);

  const auto head = testing::raw_http(server_->port(), "HEAD /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(state_->event_bus.subscriber_count(), 0u);
  // The same path without the Authorization header is refused, since the fixture's state has a
  // bearer token.
  EXPECT_EQ(testing::raw_http(server_->port(), "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n").status, 401);
}

// An open stream has no natural end, so the server must end it by itself or serve would never
// return.
TEST_F(LiveStream, ShutdownEndsOpenStreams) {
  auto a = open_stream();
  const auto started = std::chrono::steady_clock::now();
  stop_.send_shutdown();
  // Joining here, and not in TearDown, makes the measured time include the return of serve.
  thread_.join();
  // TearDown joins thread_ again, and joining a thread twice throws, so an empty thread takes its
  // place.
  thread_ = std::thread([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(a->body_ended(5s));
}

}  // namespace
}  // namespace dadid::daemon::http
