#pragma once

// A daemon HTTP server on 127.0.0.1 over a real migrated ledger in a temp
// folder, with HOME pointed into that folder, for the intake routes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "dadid_protocol/event.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "components_fixture.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/store_rows.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::http::testfix {

using namespace std::chrono_literals;

// The next data frame's JSON on a /stream connection, or "<none>" after the
// time-out.
// `timeout` bounds the whole wait: keep-alive frames in between do not
// start it again, so a feed that only keeps alive ends as "<none>".
inline std::string next_stream_data(testing::RawHttpConnection& c, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<none>";
    auto frame = c.read_body_until("\n\n", left);
    if (!frame) return "<none>";
    if (frame->starts_with("data: ")) return frame->substr(6, frame->size() - 8);
  }
}

// A manual event body for POST /events.
inline std::string manual_event_body(const std::string& id,
                                     std::map<std::string, protocol::MetadataValue> metadata = {}) {
  protocol::DadidEvent e;
  e.id = id;
  e.kind = protocol::DadidEventKind::kManual;
  e.occurred_at = "2026-03-01T10:00:00.000Z";
  e.observed_at = "2026-03-01T10:00:00.000Z";
  e.workspace_root = "/w";
  e.repo = "proj";
  e.branch = "main";
  e.summary = "note";
  e.metadata = std::move(metadata);
  return protocol::write_dadid_event(e);
}

class IntakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home) old_home_ = home;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    auto pool = store::open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  void TearDown() override {
    stop();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // The state every test starts from: the test's ledger, scoring on. A
  // test may change it before the server starts.
  AppState base_state() {
    AppState s = stand_in_state("tok", *pool_).with_capture_token("cap");
    s.scoring.enabled = true;
    return s;
  }
  void start(AppState s) {
    state_ = std::make_shared<const AppState>(std::move(s));
    auto bound = Server::bind("127.0.0.1:0", router(state_));
    ASSERT_TRUE(bound);
    server_.emplace(std::move(*bound));
    thread_ = std::thread([this] { server_->serve(stop_.subscribe()); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.send_shutdown();
    thread_.join();
  }

  testing::RawResponse post(const std::string& target, const std::string& body,
                            const std::string& content_type = "application/json") {
    return testing::raw_http(server_->port(), "POST " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer cap\r\n" +
                                                  "Content-Type: " + content_type + "\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  testing::RawResponse get(const std::string& target) {
    return testing::raw_http(server_->port(),
                             "GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n");
  }
  std::unique_ptr<testing::RawHttpConnection> open_stream() {
    auto c = std::make_unique<testing::RawHttpConnection>(server_->port());
    c->send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n");
    EXPECT_EQ(c->read_head().status, 200);
    for (int i = 0; i < 100 && state_->event_bus.subscriber_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    return c;
  }
  static std::string next_event(testing::RawHttpConnection& c, std::chrono::milliseconds timeout = 3s) {
    return next_stream_data(c, timeout);
  }

  std::int64_t count(const std::string& sql) {
    auto c = pool_->acquire();
    EXPECT_TRUE(c.has_value());
    return c ? store::testutil::query_int(**c, sql) : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto c = pool_->acquire();
    EXPECT_TRUE(c.has_value());
    return c ? store::testutil::query_optional_text(**c, sql) : std::nullopt;
  }
  void sql(const std::string& text) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec_script(text, "seed").has_value());
  }

  testing::TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<store::LedgerPool> pool_;
  ShutdownSender stop_;
  SharedState state_;
  std::optional<Server> server_;
  std::thread thread_;
};

}  // namespace dadid::daemon::http::testfix
