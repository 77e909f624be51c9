#pragma once

// The report and model routes in process: the scoring fixture's real ledger,
// key file and loopback provider mock (every hosted provider points at it),
// served by the daemon's router on 127.0.0.1 with a bearer and a control
// token.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "dadid_testing/raw_http.hpp"
#include "components_fixture.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/scoring/tests/scoring_fixture.hpp"

namespace dadid::daemon::http::testfix {

using dadid::testing::MockResponse;
using dadid::testing::RawResponse;
using dadid::testing::RecordedRequest;
using scoring_worker::testing::Prompt;

inline constexpr const char* kBearer = "tok";
inline constexpr const char* kControl = "ctl";

class ReportsServer : public scoring_worker::testing::ScoringFixture {
 protected:
  void TearDown() override { stop(); }

  // The full state: the test ledger, the mock-backed model API, the key file.
  AppState full_state() {
    AppState s = stand_in_state(kBearer, pool()).with_control_token(kControl);
    s.model_api = api_;
    s.model_keys = keys_;
    s.scoring.enabled = true;
    return s;
  }
  void start(std::optional<AppState> s = std::nullopt) {
    stop();
    state_ = std::make_shared<const AppState>(s ? std::move(*s) : full_state());
    auto bound = Server::bind("127.0.0.1:0", router(state_));
    ASSERT_TRUE(bound);
    server_http_.emplace(std::move(*bound));
    thread_ = std::thread([this] { server_http_->serve(stop_.subscribe()); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.send_shutdown();
    thread_.join();
    server_http_.reset();
    stop_ = ShutdownSender();
  }

  // One request; a body goes as application/json.
  RawResponse send(const std::string& method, const std::string& target, const std::string& token,
                   const std::optional<std::string>& body = std::nullopt) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token + "\r\n";
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    else if (method != "GET" && method != "DELETE") req += "Content-Length: 0\r\n";
    req += "Connection: close\r\n\r\n";
    if (body) req += *body;
    return dadid::testing::raw_http(server_http_->port(), req);
  }
  RawResponse get(const std::string& target) { return send("GET", target, kBearer); }
  RawResponse control(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body = std::nullopt) {
    return send(method, target, kControl, body);
  }

  // The first column of the first row as a number.
  std::int64_t count_of(const std::string& query) {
    const auto got = texts(query, 1);
    return got.empty() ? -1 : std::stoll(got[0]);
  }

  // Requests the provider mock has seen.
  std::size_t provider_calls() const { return server_.requests().size(); }

  // What the key file holds, or nothing.
  std::optional<std::string> stored_text() {
    auto text = keys_->get();
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::nullopt;
  }

  ShutdownSender stop_;
  SharedState state_;
  std::optional<Server> server_http_;
  std::thread thread_;
};

// The answer's status and body together, for one comparison per case.
inline std::string status_body(const RawResponse& r) { return std::to_string(r.status) + " " + r.body; }

}  // namespace dadid::daemon::http::testfix
