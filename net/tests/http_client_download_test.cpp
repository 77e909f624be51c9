// What downloads need of the client: HEAD, response headers, redirects handed
// back to the caller, Range, and bodies streamed to a sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_net/http_client.hpp"
#include "dadid_testing/mock_http.hpp"

using dadid::net::BodySink;
using dadid::net::HttpClient;
using dadid::net::NetError;
using dadid::net::Request;
using dadid::net::Response;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

TEST(HttpClientDownload, HeadReturnsHeadersWithoutWaitingForABody) {
  MockHttpServer server([](const RecordedRequest&) {
    MockResponse r;
    r.body = std::string(1000, 'x');
    r.headers = {{"X-Repo-Commit", "abc"}, {"ETag", "\"e1\""}};
    return r;
  });
  HttpClient client;
  Request req;
  req.method = "HEAD";
  req.url = server.base_url() + "/f";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The server still announces 1000 bytes, so a client that waited for them after a HEAD would
  // hang or report a cut transfer.
  EXPECT_TRUE(r->body.empty());
  // The names are asked for in another case than the server sent them, so the lookup has to ignore
  // case.
  EXPECT_EQ(r->header("x-repo-commit").value_or(""), "abc");
  EXPECT_EQ(r->header("ETAG").value_or(""), "\"e1\"");
  EXPECT_EQ(r->header("Content-Length").value_or(""), "1000");
  EXPECT_FALSE(r->header("X-Missing"));
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpClientDownload, RedirectsComeBackResolvedAndUnfollowed) {
  MockHttpServer server([](const RecordedRequest& req) {
    MockResponse r;
    r.status = 302;
    // The relative form climbs one level: for /a/b/c the base directory is /a/b/, ".." makes it
    // /a/, and the result is /a/blob/x?sig=1, query kept.
    r.headers = {{"Location", req.target == "/abs" ? "http://127.0.0.1:1/elsewhere" : "../blob/x?sig=1"}};
    return r;
  });
  HttpClient client;
  for (const std::string method : {"HEAD", "GET"}) {
    Request req;
    req.method = method;
    req.url = server.base_url() + "/a/b/c";
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->redirect_url, server.base_url() + "/a/blob/x?sig=1") << method;
  }
  Request req;
  req.url = server.base_url() + "/abs";
  auto r = client.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->redirect_url, "http://127.0.0.1:1/elsewhere");
  // Two sends in the loop and one for /abs. A followed relative redirect would show here as an
  // extra request, a followed absolute one as a failed connection to port 1.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClientDownload, StreamsASuccessfulBodyToTheSinkAfterItsHead) {
  const std::string body(300000, 'q');
  MockHttpServer server([&](const RecordedRequest& req) {
    MockResponse r;
    // The status doubles as a check that the Range header arrived: without it the answer would be
    // 200.
    r.status = req.headers.count("range") ? 206 : 200;
    r.body = body;
    // Both ends of the range count, so 5 to 300004 is exactly the 300000 bytes of the body, out of
    // a total of 300005.
    r.headers = {{"Content-Range", "bytes 5-300004/300005"}};
    return r;
  });
  HttpClient client;
  std::vector<std::string> events;
  std::string got;
  BodySink sink;
  sink.on_head = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.status) + " " + std::string(head.header("content-range").value_or("")));
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    // Only the first piece is logged, because the number of pieces a body arrives in is not fixed.
    // The log then has two entries, and their order shows that the head came before the data.
    if (got.empty()) events.push_back("data");
    got.append(piece);
    return true;
  };
  Request req;
  req.url = server.base_url() + "/blob";
  req.range_from = 5;
  req.sink = &sink;
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, body);
  EXPECT_EQ(events, (std::vector<std::string>{"head 206 bytes 5-300004/300005", "data"}));
  EXPECT_EQ(server.requests().at(0).headers.at("range"), "bytes=5-");
}

TEST(HttpClientDownload, ErrorBodiesStayInTheResponseAndEmptyBodiesStillShowTheirHead) {
  // The handler captures this by reference, so changing it between the sends changes the next
  // answer from a 404 with a body to an empty 200.
  int status = 404;
  MockHttpServer server([&](const RecordedRequest&) {
    MockResponse r;
    r.status = status;
    r.body = status == 404 ? "Entry not found" : "";
    return r;
  });
  HttpClient client;
  int heads = 0;
  std::size_t pieces = 0;
  // Each callback counts its call, then yields true through the comma operator, which lets the
  // transfer go on.
  BodySink sink{[&](const Response&) { return ++heads, true; }, [&](std::string_view) { return ++pieces, true; }};
  Request req;
  req.url = server.base_url() + "/x";
  req.sink = &sink;
  auto r = client.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Entry not found");
  // The sink sees nothing of an error answer, so a caller writing to a file cannot mistake the
  // error text for content.
  EXPECT_EQ(heads, 0);
  EXPECT_EQ(pieces, 0u);

  status = 200;
  r = client.send(req);
  ASSERT_TRUE(r);
  // The 404 left the count at 0, so this one call belongs to the empty 200: the head is reported
  // even when no data follows.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(pieces, 0u);
}

TEST(HttpClientDownload, TheSinkCanStopATransferAndACutBodyFails) {
  MockHttpServer server([](const RecordedRequest& req) {
    MockResponse r;
    r.body = std::string(100000, 'z');
    if (req.target == "/cut") r.cut_after = 1234;
    return r;
  });
  HttpClient client;
  std::string got;
  // Accepts nothing but a 206, so the plain 200 is turned down at its head and no data callback is
  // needed.
  BodySink refuse{[](const Response& head) { return head.status == 206; }, nullptr};
  Request req;
  req.url = server.base_url() + "/whole";
  req.sink = &refuse;
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::kAborted);
  // The status received before the abort is kept in the error, so a caller can tell which answer
  // it refused.
  EXPECT_EQ(r.error().status, 200);

  // With no head callback the answer is taken as accepted and its data flows straight to the
  // second one.
  BodySink keep{nullptr, [&](std::string_view p) { return got.append(p), true; }};
  req.url = server.base_url() + "/cut";
  req.sink = &keep;
  req.stall_timeout = std::chrono::seconds(5);
  r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::kTransfer);
  EXPECT_EQ(r.error().status, 200);
  // Data that came before the cut has already reached the sink, 1234 of 100000 bytes here, so only
  // the result of the send tells a whole body from a partial one.
  EXPECT_EQ(got.size(), 1234u);
}
