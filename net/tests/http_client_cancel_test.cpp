/*
 * Checks how a request's cancel token acts on a send to a mock server in the same process: raised
 * while the answer is pending, left unset, and raised before the send begins. The request holds
 * only the address of an atomic flag, so each test keeps that flag on its own stack until the send
 * has returned. A cancelled send comes back as an error whose message is "request cancelled".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dadid_net/http_client.hpp"
#include "dadid_testing/mock_http.hpp"

namespace dadid::net {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

TEST(HttpClientCancel, ATokenTurnedTrueStopsAWaitingRequest) {
  MockHttpServer server([](const RecordedRequest&) {
    MockResponse r;
    // With the answer held back for a minute, a prompt return can only come from the token.
    r.delay = std::chrono::seconds(60);
    return r;
  });
  HttpClient client(ClientOptions{std::chrono::milliseconds(3000), std::chrono::seconds(60), 1024, false});
  std::atomic<bool> cancel{false};
  Request request;
  request.url = server.base_url() + "/slow";
  request.cancel = &cancel;
  // Raises the flag only once the mock lists the request, so the cancel meets a transfer under
  // way.
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  const auto got = client.send(request);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, NetError::Kind::kTransfer);
  EXPECT_EQ(got.error().message, "request cancelled");
}

TEST(HttpClientCancel, AnUnsetTokenChangesNothing) {
  MockHttpServer server([](const RecordedRequest&) {
    MockResponse r;
    r.body = "ok";
    return r;
  });
  HttpClient client;
  std::atomic<bool> cancel{false};
  Request request;
  request.url = server.base_url() + "/fast";
  request.cancel = &cancel;
  const auto got = client.send(request);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "ok");

  // A handle used with a token goes back to the pool without it.
  request.cancel = nullptr;
  // Turned true after the request let go of its address: were the flag still attached to the
  // reused handle, the second send would fail as cancelled.
  cancel = true;
  const auto again = client.send(request);
  ASSERT_TRUE(again) << again.error().message;
}

TEST(HttpClientCancel, AlreadyCancelledFailsWithoutAnAnswer) {
  MockHttpServer server;
  HttpClient client;
  std::atomic<bool> cancel{true};
  Request request;
  request.url = server.base_url() + "/x";
  request.cancel = &cancel;
  const auto got = client.send(request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "request cancelled");
}

}  // namespace
}  // namespace dadid::net
