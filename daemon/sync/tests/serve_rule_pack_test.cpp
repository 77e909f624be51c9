// The built daemon pulling its workspace's rule pack from a loopback control
// plane: a failed fetch is logged and retried, each new rule is registered
// (and logged) once however often the pack comes, a built-in id is left
// alone, team rules give no guidance, and `rule_pack_pull = false` sends no
// request at all.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/eventually.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/http/tests/daemon_process.hpp"

namespace dadid::daemon::sync {
namespace {

using namespace std::chrono_literals;
using http::testfix::DaemonProcess;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return testing::eventually(pred, limit);
}

std::string workspace_section(const std::string& url, const std::string& sync) {
  return "[workspace]\nid = \"ws-42\"\nbearer_token = \"ws-token\"\ncontrol_plane_url = \"" + url +
         "\"\n[workspace.sync]\npoll_interval_secs = 1\n" + sync;
}

std::string rule_json(const std::string& id) {
  return R"({"id":")" + id + R"(","category":"team","title":"t","description":"d","when":"w","then":"t","version":1})";
}

std::size_t count_lines(DaemonProcess& d, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : d.process().lines(DaemonProcess::Stream::kErr)) n += line.find(needle) != std::string::npos;
  return n;
}

std::size_t gets(const MockHttpServer& mock) {
  std::size_t n = 0;
  for (const auto& r : mock.requests()) n += r.method == "GET";
  return n;
}

std::string event_body(const std::string& id) {
  return R"({"id":")" + id +
         R"(","kind":"test_run","occurredAt":"2026-03-01T10:00:00.000Z","observedAt":"2026-03-01T10:00:00.000Z",)"
         R"("workspaceRoot":"/w","repo":"proj","branch":"main","summary":"tests failed",)"
         R"("changedPaths":["hooks/sanitizer.py"],"metadata":{},"parsedFailures":[]})";
}

TEST(ServeRulePack, EachNewRuleOnceBuiltinsKept) {
  std::atomic<int> served{0};
  const std::string pack = R"({"id":"p","workspaceId":"ws-42","version":3,"rules":[)" + rule_json("team.a") + "," +
                           rule_json("team.b") + "," + rule_json("team.a") + "," + rule_json("process.stage_gate") +
                           "," + rule_json("team.\\u001b[2J") + "]}";
  MockHttpServer mock([&](const RecordedRequest& r) {
    if (r.method != "GET") return MockResponse{202, ""};
    return served++ == 0 ? MockResponse{404, "no pack"} : MockResponse{200, pack};
  });
  testing::TempDir dir;
  // Configured with trailing slashes, which never reach the wire.
  DaemonProcess daemon(dir.path(), workspace_section(mock.base_url() + "//", ""));
  ASSERT_TRUE(daemon.logged("rule-pack puller started workspace_id=ws-42 poll_interval_secs=1"));
  ASSERT_TRUE(daemon.logged("rule-pack puller: fetch failed; will retry after back-off err=http error: fetch rule "
                            "pack: control plane returned 404 Not Found",
                            10s));
  ASSERT_TRUE(eventually([&] { return served.load() >= 3; }));
  ASSERT_TRUE(daemon.logged("registered team rule placeholder rule_id=team.b"));
  // The third fetch has been answered; give its registration the same
  // chance to log as the second's.
  ASSERT_TRUE(eventually([&] { return served.load() >= 4; }));
  EXPECT_EQ(count_lines(daemon, "registered team rule placeholder rule_id=team.a"), 1u);
  EXPECT_EQ(count_lines(daemon, "registered team rule placeholder rule_id=team.b"), 1u);
  EXPECT_EQ(count_lines(daemon, "registered team rule placeholder rule_id=team.\\x1b[2J"), 1u);
  EXPECT_EQ(count_lines(daemon, "rule_id=process.stage_gate"), 0u);
  EXPECT_EQ(count_lines(daemon, "register failed"), 0u);
  for (const auto& r : mock.requests()) {
    if (r.method != "GET") continue;
    EXPECT_EQ(r.target, "/workspaces/ws-42/rule-pack");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer ws-token");
  }

  // Events pass the rules; no team rule ever gives guidance.
  for (const char* id : {"ev_1", "ev_2"}) ASSERT_EQ(daemon.post("/events?noSync=true", event_body(id)).status, 200);
  const auto guidance = testing::run_program("/usr/bin/sqlite3", {daemon.ledger().string(),
                                             "SELECT COUNT(*) FROM guidance WHERE rule_id LIKE 'team.%'"});
  EXPECT_EQ(guidance.out, "0\n") << guidance.err;
  daemon.process().send_signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(15s).value_or(-1), 0);
  EXPECT_TRUE(daemon.logged("rule-pack puller received shutdown"));
}

TEST(ServeRulePack, SwitchedOffSendsNoRequest) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{202, ""}; });
  testing::TempDir dir;
  DaemonProcess daemon(dir.path(), workspace_section(mock.base_url(), "rule_pack_pull = false\n"));
  ASSERT_TRUE(daemon.logged("rule-pack puller off"));
  // Two uploads, the second posted after the first arrived: at least two
  // intervals have passed, in which a puller would have fetched.
  ASSERT_EQ(daemon.post("/events", event_body("ev_1")).status, 200);
  ASSERT_TRUE(eventually([&] { return mock.requests().size() >= 1; }));
  ASSERT_EQ(daemon.post("/events", event_body("ev_2")).status, 200);
  ASSERT_TRUE(eventually([&] { return mock.requests().size() >= 2; }));
  EXPECT_EQ(gets(mock), 0u);
  EXPECT_EQ(count_lines(daemon, "rule-pack puller started"), 0u);
}

}  // namespace
}  // namespace dadid::daemon::sync
