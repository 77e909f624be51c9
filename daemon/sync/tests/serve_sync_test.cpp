// The built daemon with a workspace: what reaches a loopback control plane
// from events and feedback posted through the routes (the rule-pack puller
// is off here, so every request is an upload), a shutdown while the
// control plane hangs, doctor's view of a refused token, and a restart that
// sends nothing twice.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/eventually.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::sync {
namespace {

using namespace std::chrono_literals;
using http::testfix::DaemonProcess;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;
namespace fs = std::filesystem;

constexpr const char* kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

bool sync_eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return testing::eventually(pred, limit);
}

std::string sync_workspace_section(const std::string& url, const std::string& sync = "") {
  return "[workspace]\nid = \"ws-42\"\nbearer_token = \"ws-token\"\ncontrol_plane_url = \"" + url +
         "\"\n[workspace.sync]\npoll_interval_secs = 1\nrule_pack_pull = false\n" + sync;
}

// A guidance card for the feedback route to refer to, written before the
// daemon opens the ledger.
void seed_guidance(const fs::path& ledger) {
  auto pool = repository::open_ledger(ledger);
  ASSERT_TRUE(pool) << pool.error().display();
  store::testutil::exec(*pool,
                        "INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, "
                        "summary, raw_json, no_sync) VALUES ('evt_g', 'manual', '2026-03-01T09:00:00.000Z', "
                        "'2026-03-01T09:00:00.000Z', '/w', 'proj', 'main', 's', '{}', 1);"
                        "INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, "
                        "title, raw_json) VALUES ('g-1', 'evt_g', '2026-03-01T09:00:00.000Z', 'k', 'r', 'c', "
                        "'high', 't', '{}')");
}

std::string sync_event_body(const std::string& id) {
  return std::string(R"({"id":")") + id +
         R"(","kind":"manual","occurredAt":"2026-03-01T10:00:00.000Z","observedAt":"2026-03-01T10:00:00.000Z",)"
         R"("workspaceRoot":"/Users/me/proj","repo":"proj","branch":"main","summary":"token )" +
         kSecret + R"(","changedPaths":[],"metadata":{},"parsedFailures":[]})";
}

int stop(DaemonProcess& daemon) {
  daemon.process().send_signal(SIGTERM);
  return daemon.process().wait(15s).value_or(-1);
}

TEST(ServeSync, EventsAndFeedbackReachTheControlPlane) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{202, ""}; });
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    testing::TempDir dir;
    seed_guidance(dir / "ledger.sqlite");
    const std::size_t before = mock.requests().size();
    DaemonProcess daemon(dir.path(), sync_workspace_section(mock.base_url() + suffix));
    ASSERT_TRUE(daemon.logged("sync uploader started workspace_id=ws-42 poll_interval_secs=1"));
    ASSERT_TRUE(daemon.logged("session uploader started workspace_id=ws-42 poll_interval=1s"));
    ASSERT_TRUE(daemon.logged("rule-pack puller off (workspace.sync.rule_pack_pull = false)"));
    ASSERT_EQ(daemon.post("/events", sync_event_body("ev_1")).status, 200);
    ASSERT_EQ(daemon.post("/events?noSync=true", sync_event_body("ev_local")).status, 200);
    ASSERT_EQ(daemon.post("/events", sync_event_body("ev_2")).status, 200);
    const std::string fb = std::string(R"({"id":"fb-1","guidanceId":"g-1","label":"wrong","createdAt":)"
                                       R"("2026-03-01T10:00:05.000Z","reason":"leaked )") + kSecret + "\"}";
    ASSERT_EQ(daemon.post("/feedback", fb).status, 200);
    ASSERT_TRUE(sync_eventually([&] { return mock.requests().size() >= before + 3; }));
    std::this_thread::sleep_for(1500ms);  // one more interval: nothing else goes
    const auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    // A trailing "/" in the configured URL is not doubled on the wire.
    const std::string prefix = "/workspaces/ws-42/";
    std::vector<std::string> targets;
    for (std::size_t i = before; i < reqs.size(); ++i) {
      targets.push_back(reqs[i].target);
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].headers.at("authorization"), "Bearer ws-token");
      EXPECT_EQ(reqs[i].headers.at("content-type"), "application/json");
      EXPECT_EQ(reqs[i].body.find(kSecret), std::string::npos) << reqs[i].body;
      EXPECT_EQ(reqs[i].body.find("/Users/me"), std::string::npos) << reqs[i].body;
    }
    EXPECT_EQ(targets, (std::vector<std::string>{prefix + "events", prefix + "events", prefix + "feedback"}));
    EXPECT_NE(reqs[before].body.find(R"("id":"ev_1")"), std::string::npos);
    EXPECT_NE(reqs[before].body.find(R"("workspaceRoot":"")"), std::string::npos);
    EXPECT_NE(reqs[before + 1].body.find(R"("id":"ev_2")"), std::string::npos);
    EXPECT_EQ(reqs[before + 2].body,
              R"({"id":"fb-1","guidanceId":"g-1","label":"wrong","createdAt":"2026-03-01T10:00:05.000Z",)"
              R"("reason":"leaked <redacted>"})");
    EXPECT_EQ(stop(daemon), 0);
    for (const auto& l : daemon.process().lines(DaemonProcess::Stream::kErr)) {
      EXPECT_EQ(l.find("ws-token"), std::string::npos) << l;
    }
    // The ledger keeps what was posted.
    auto pool = repository::open_ledger(dir / "ledger.sqlite");
    ASSERT_TRUE(pool);
    EXPECT_EQ(store::testutil::query_int(*pool, "SELECT COUNT(*) FROM events WHERE summary LIKE '%ghp_%' AND "
                                                "workspace_root = '/Users/me/proj'"),
              3);

    // A restart resumes from the ledger: nothing goes twice.
    DaemonProcess again(dir.path(), sync_workspace_section(mock.base_url() + suffix));
    ASSERT_TRUE(again.logged("sync uploader started"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(mock.requests().size(), before + 3);
    EXPECT_EQ(stop(again), 0);
  }
}

// Each switch keeps its table at home.
TEST(ServeSync, SwitchesKeepTablesLocal) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{200, ""}; });
  for (const auto& [sync, leaf] : std::vector<std::pair<std::string, std::string>>{
           {"events = false\n", "feedback"}, {"feedback = false\n", "events"}}) {
    testing::TempDir dir;
    seed_guidance(dir / "ledger.sqlite");
    const std::size_t before = mock.requests().size();
    DaemonProcess daemon(dir.path(), sync_workspace_section(mock.base_url(), sync));
    ASSERT_EQ(daemon.post("/events", sync_event_body("ev_1")).status, 200);
    ASSERT_EQ(daemon.post("/feedback",
                          R"({"id":"fb-1","guidanceId":"g-1","label":"wrong","createdAt":"2026-03-01T10:00:05.000Z"})")
                  .status,
              200);
    ASSERT_TRUE(sync_eventually([&] { return mock.requests().size() > before; }));
    std::this_thread::sleep_for(1500ms);
    const auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), before + 1) << sync;
    EXPECT_TRUE(reqs.back().target.ends_with("/" + leaf)) << reqs.back().target;
    EXPECT_EQ(stop(daemon), 0);
  }
}

// A control plane that never answers holds neither a pass nor the shutdown.
TEST(ServeSync, ShutdownDuringAHungRequest) {
  MockHttpServer mock([](const RecordedRequest&) {
    MockResponse r;
    r.no_answer = true;
    return r;
  });
  testing::TempDir dir;
  DaemonProcess daemon(dir.path(), sync_workspace_section(mock.base_url()));
  ASSERT_EQ(daemon.post("/events", sync_event_body("ev_1")).status, 200);
  ASSERT_TRUE(sync_eventually([&] { return !mock.requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(daemon), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(daemon.logged("sync uploader received shutdown"));
  EXPECT_TRUE(daemon.logged("daemon shutdown complete"));
}

// A refused token shows in doctor's workspace line; the tries back off in
// the control plane's request times, and a success resets the wait.
TEST(ServeSync, UnauthorizedShowsInDoctorAndBacksOff) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::atomic<int> status{401};
  MockHttpServer mock([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    times.push_back(std::chrono::steady_clock::now());
    return MockResponse{status.load(), "{\"error\":\"bad token\"}"};
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return times;
  };
  testing::TempDir dir;
  DaemonProcess daemon(dir.path(), sync_workspace_section(mock.base_url()));
  ASSERT_EQ(daemon.post("/events", sync_event_body("ev_1")).status, 200);
  ASSERT_TRUE(sync_eventually([&] { return seen().size() >= 2; }));
  EXPECT_TRUE(daemon.logged("sync uploader: upload event failed; stopping batch to preserve order err=http error: "
                            "upload event: control plane returned 401 Unauthorized"));
  // The mock sees the second try a moment before the daemon records its
  // failure, so doctor is asked until it counts both.
  std::string doctor;
  EXPECT_TRUE(testing::eventually(
      [&] {
        doctor = testing::run_program(testing::bin_path("daziv-ivozer"),
                                      {"doctor", "--config", (dir / "config.toml").string()},
                                      {{"HOME", (dir / "home").string()}})
                     .out;
        return doctor.find("tries): http error: upload event: control plane returned 401 Unauthorized") !=
               std::string::npos;
      },
      3s, 100ms))
      << doctor;
  EXPECT_NE(doctor.find("connected: ws-42; events: 1 waiting, failing since "), std::string::npos) << doctor;

  status = 202;
  ASSERT_TRUE(sync_eventually([&] { return seen().size() >= 3; }));
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon.post("/events", sync_event_body("ev_2")).status, 200);
  ASSERT_TRUE(sync_eventually([&] { return seen().size() >= 4; }));
  const auto t = seen();
  // 1 s × 2^1 and 1 s × 2^2, each less at most 10 %; then back to the interval.
  EXPECT_GE(t[1] - t[0], 1800ms);
  EXPECT_GE(t[2] - t[1], 3600ms);
  EXPECT_LT(t[3] - posted, 2500ms);
  EXPECT_EQ(stop(daemon), 0);
}

// validate-config loads both array forms and refuses each unsafe section
// with its message and exit status 1.
TEST(ServeSync, ValidateConfig) {
  testing::TempDir dir;
  const std::string base = "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:1\"\nledger_path = \"/tmp/x/l.sqlite\"\n";
  auto validate = [&](const std::string& text) {
    testing::write_file(dir / "c.toml", base + text);
    return testing::run_program(testing::bin_path("daziv-ivozer"), {"validate-config", "--config", (dir / "c.toml").string()});
  };
  for (const std::string ok : {"workspace = [\"ws-42\", \"t\", \"http://127.0.0.1:9\", {}]\n",
                               "workspace = [\"ws-42\", \"t\", \"https://cp\", [true, false]]\n"}) {
    const auto r = validate(ok);
    EXPECT_EQ(r.exit_code, 0) << ok << r.err;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"workspace = [\"ws-42\", \"t\", \"http://127.0.0.1:9\"]\n", "expected struct WorkspaceConfig with 4 elements"},
      {sync_workspace_section("http://example.com"), "workspace.control_plane_url refused: plain http"},
      {sync_workspace_section("https://u:p@cp.example"), "workspace.control_plane_url refused: must not carry user info"},
      {"[workspace]\nid = \"..\"\nbearer_token = \"t\"\ncontrol_plane_url = \"https://cp\"\n[workspace.sync]\n",
       "workspace.id \"..\" cannot name a workspace"},
      {"[workspace]\nid = \"w\"\nbearer_token = \"a\\u0007b\"\ncontrol_plane_url = \"https://cp\"\n[workspace.sync]\n",
       "workspace.bearer_token must not contain control characters"},
      {"[workspace]\nid = \"w\"\nbearer_token = \"t\"\ncontrol_plane_url = \"https://cp\"\n[workspace.sync]\n"
       "poll_interval_secs = 0\n",
       "workspace.sync.poll_interval_secs must be >= 1"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = validate(text);
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace dadid::daemon::sync
