// The built daemon streaming sessions to a loopback control plane. Sessions
// and events go in through the intake routes with real Git checkouts as
// their worktrees; consent rows are written with sqlite3, as the daemon
// never writes them.

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/eventually.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/http/tests/daemon_process.hpp"

namespace dadid::daemon::session_upload {
namespace {

using namespace std::chrono_literals;
using http::testfix::DaemonProcess;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;
namespace fs = std::filesystem;

constexpr const char* kStreamSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return testing::eventually(pred, limit);
}

// sqlite3 on the daemon's ledger; its output without the last newline.
std::string sql(const fs::path& ledger, const std::string& statements) {
  auto r = testing::run_program("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", ledger.string(), statements});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// A control plane that records every session upload and answers each by
// its session id (202 unless told otherwise).
class ControlPlane {
 public:
  ControlPlane()
      : mock_([this](const RecordedRequest& r) {
          std::lock_guard lock(mu_);
          auto parsed = nlohmann::json::parse(r.body, nullptr, false);
          const std::string id = parsed.is_object() ? parsed["envelope"].value("sessionId", "") : "";
          if (auto it = answers_.find(id); it != answers_.end()) return it->second;
          return MockResponse{202, ""};
        }) {}

  void answer(const std::string& session, MockResponse response) {
    std::lock_guard lock(mu_);
    answers_[session] = std::move(response);
  }
  std::string base_url() const { return mock_.base_url(); }

  // The request bodies that carried this session, in order.
  std::vector<std::string> uploads_of(const std::string& session) const {
    std::vector<std::string> out;
    for (const auto& r : mock_.requests()) {
      auto parsed = nlohmann::json::parse(r.body, nullptr, false);
      if (parsed.is_object() && parsed["envelope"].value("sessionId", "") == session) out.push_back(r.body);
    }
    return out;
  }
  std::vector<RecordedRequest> requests() const { return mock_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, MockResponse> answers_;
  MockHttpServer mock_;
};

std::string workspace_section(const std::string& url) {
  return "[workspace]\nid = \"ws-42\"\nbearer_token = \"ws-token\"\ncontrol_plane_url = \"" + url +
         "\"\n[workspace.sync]\npoll_interval_secs = 1\nevents = false\nfeedback = false\nrule_pack_pull = false\n";
}

struct SessionSpec {
  std::string id;
  std::optional<fs::path> worktree;
  std::string started;
  bool ended = true;
  std::optional<std::string> title;
};

void post_session(DaemonProcess& d, const SessionSpec& s) {
  nlohmann::json j{{"id", s.id}, {"agent", "codex"}, {"startedAt", s.started}, {"redactionPolicyVersion", "v1"}};
  if (s.worktree) j["worktreePath"] = s.worktree->string();
  if (s.ended) j["endedAt"] = "2026-03-01T12:00:00.000Z";
  if (s.title) j["title"] = *s.title;
  auto r = d.post("/sessions", j.dump(), "cap");
  ASSERT_EQ(r.status, 200) << r.body;
}

void post_event(DaemonProcess& d, const std::string& session, const std::string& id, const std::string& summary) {
  const nlohmann::json j{{"id", id},
                         {"sessionId", session},
                         {"kind", "command_result"},
                         {"observedAt", "2026-03-01T11:00:00.000Z"},
                         {"summary", summary}};
  auto r = d.post("/sessions/" + session + "/events", j.dump(), "cap");
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string repository_of(const fs::path& ledger, const std::string& session) {
  return sql(ledger, "SELECT repository_id FROM agent_sessions WHERE id = '" + session + "'");
}

std::string opt_in(const std::string& repository_id, const std::string& workspace = "ws-42") {
  return "INSERT INTO stream_optin (scope_kind, scope_id, workspace_id, enabled, decided_by) VALUES ('repository', '" +
         repository_id + "', '" + workspace + "', 1, 'test');";
}

int stop(DaemonProcess& d) {
  d.process().send_signal(SIGTERM);
  return d.process().wait(15s).value_or(-1);
}

TEST(ServeStream, EndedOptedInSessionsGoOnceWithTheirCanonicalBody) {
  ControlPlane plane;
  plane.answer("s-404", MockResponse{404, "no such workspace\n\x1b[31m"});
  testing::TempDir dir;
  const fs::path a = dir / "repos/alpha", b = dir / "repos/beta", c = dir / "repos/gamma";
  for (const auto& repo : {a, b, c}) testing::make_repo_with_one_commit(repo);
  // A trailing "/" in the configured URL never reaches the wire.
  auto daemon = std::make_unique<DaemonProcess>(dir.path(), workspace_section(plane.base_url() + "/"));
  ASSERT_TRUE(daemon->logged("session uploader started workspace_id=ws-42 poll_interval=1s"));
  const fs::path ledger = daemon->ledger();

  post_session(*daemon, {"s-empty", a, "2026-03-01T10:00:00.000Z"});
  post_session(*daemon, {"s-open", a, "2026-03-01T10:01:00.000Z", false});
  post_event(*daemon, "s-open", "e-secret", std::string("export GITHUB_TOKEN=") + kStreamSecret);
  post_session(*daemon, {"s-path", a, "2026-03-01T10:02:00.000Z"});
  post_event(*daemon, "s-path", "e-path", "ran it in /Users/me/proj");
  post_session(*daemon, {"s-404", a, "2026-03-01T10:03:00.000Z"});
  post_session(*daemon, {"s-late", a, "2026-03-01T10:04:00.000Z"});
  post_event(*daemon, "s-late", "e-late", "all green in src/main.rs");
  post_session(*daemon, {"s-null", std::nullopt, "2026-03-01T09:00:00.000Z"});
  post_session(*daemon, {"s-beta", b, "2026-03-01T09:01:00.000Z"});
  post_session(*daemon, {"s-gamma", c, "2026-03-01T09:02:00.000Z"});

  const std::string repo_a = repository_of(ledger, "s-empty");
  const std::string repo_b = repository_of(ledger, "s-beta");
  const std::string repo_c = repository_of(ledger, "s-gamma");
  ASSERT_FALSE(repo_a.empty());
  ASSERT_NE(repo_a, repo_b);
  // alpha in; beta in but one of its checkouts out; gamma only for another
  // workspace.
  sql(ledger, "BEGIN;" + opt_in(repo_a) + opt_in(repo_b) + opt_in(repo_c, "ws-other") +
                  "INSERT INTO repo_instances (repo_instance_id, worktree_root, display_label, repository_id) "
                  "VALUES ('ri-beta', '" + b.string() + "', 'beta', '" + repo_b + "');"
                  "INSERT INTO stream_optin (scope_kind, scope_id, workspace_id, enabled, decided_by) "
                  "VALUES ('repo_instance', 'ri-beta', 'ws-42', 0, 'test');COMMIT;");

  ASSERT_TRUE(daemon->logged("UploadPassReport { accepted: 2, deferred: 0, rejected: 1, failed: 1 }", 30s));
  EXPECT_TRUE(daemon->logged("session upload failed locally session=s-path err=policy rejected: session upload "
                             "contains an absolute local path"));
  EXPECT_TRUE(daemon->logged("control plane rejected session; cursor NOT advanced session=s-404 status=404 "
                             "body=no such workspace\\n\\x1b[31m"));
  EXPECT_TRUE(plane.uploads_of("s-path").empty());

  // The exact request of the session without events (the envelope leaves
  // out what the session does not have).
  const auto empty = plane.uploads_of("s-empty");
  ASSERT_EQ(empty.size(), 1u);
  const std::string body =
      R"({"events":[],"session":{"agent":"codex","branch":null,"endedAt":"2026-03-01T12:00:00.000Z","id":"s-empty",)"
      R"("origin":"capture","redactionPolicyVersion":"v1","startedAt":"2026-03-01T10:00:00.000Z","title":null}})";
  testing::write_file(dir / "body", body);
  const auto sum = testing::run_program("/usr/bin/sha256sum", {(dir / "body").string()});
  const std::string digest = sum.out.substr(0, 64);
  const std::string device = sql(ledger, "SELECT store_id FROM store_identity");
  nlohmann::json escaped = body;
  EXPECT_EQ(empty[0], R"({"envelope":{"schemaVersion":1,"workspaceId":"ws-42","deviceId":")" + device +
                          R"(","scope":{"repositoryId":")" + repo_a +
                          R"(","displayLabel":"alpha"},"sessionId":"s-empty","agent":"codex",)"
                          R"("startedAt":"2026-03-01T10:00:00.000Z","endedAt":"2026-03-01T12:00:00.000Z",)"
                          R"("redactionPolicyVersion":"v1","bodySha256":")" +
                          digest + R"(","bodyBytes":)" + std::to_string(body.size()) +
                          R"(,"eventRange":[0,0]},"body":)" + escaped.dump() + "}");
  EXPECT_EQ(sql(ledger, "SELECT last_event_seq, body_sha256, uploaded_at IS NOT NULL, attempts FROM stream_cursor "
                        "WHERE workspace_id = 'ws-42' AND session_id = 's-empty'"),
            "0|" + digest + "|1|0");
  const auto request = plane.requests().front();
  EXPECT_EQ(request.target, "/api/workspaces/ws-42/sessions");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer ws-token");

  const auto doctor = testing::run_program(testing::bin_path("daziv-ivozer"),
                                           {"doctor", "--config", (dir / "config.toml").string()},
                                           {{"HOME", (dir / "home").string()}});
  EXPECT_NE(doctor.out.find("1 waiting for end"), std::string::npos) << doctor.out;

  // The open session goes once it ends; its secret was redacted when the
  // event came in, so neither the ledger nor the upload holds it.
  post_session(*daemon, {"s-open", a, "2026-03-01T10:01:00.000Z"});
  ASSERT_TRUE(eventually([&] { return !plane.uploads_of("s-open").empty(); }));
  const auto open = nlohmann::json::parse(plane.uploads_of("s-open").front());
  EXPECT_EQ(open["envelope"]["eventRange"], nlohmann::json::array({0, 1}));
  const std::string open_body = open["body"];
  EXPECT_EQ(open_body.find(kStreamSecret), std::string::npos) << open_body;
  EXPECT_NE(open_body.find("export GITHUB_TOKEN="), std::string::npos) << open_body;
  const std::string stored = sql(ledger, "SELECT raw_json FROM agent_session_events WHERE id = 'e-secret'");
  EXPECT_EQ(stored.find(kStreamSecret), std::string::npos) << stored;
  EXPECT_NE(stored.find("export GITHUB_TOKEN=<redacted>"), std::string::npos) << stored;
  // The cursor moves when the plane's answer is back, after the upload came in.
  const std::string cursor = "SELECT last_event_seq FROM stream_cursor WHERE session_id = 's-open'";
  EXPECT_TRUE(eventually([&] { return sql(ledger, cursor) == "1"; })) << sql(ledger, cursor);

  // A restart repeats nothing; a 503 is deferred with its reason.
  ASSERT_EQ(stop(*daemon), 0);
  plane.answer("s-new", MockResponse{503, "busy"});
  daemon = std::make_unique<DaemonProcess>(dir.path(), workspace_section(plane.base_url()));
  post_session(*daemon, {"s-new", a, "2026-03-01T10:10:00.000Z"});
  ASSERT_TRUE(daemon->logged("session upload deferred session=s-new reason=503 Service Unavailable: busy", 30s));
  for (const char* once : {"s-empty", "s-late", "s-open"}) EXPECT_EQ(plane.uploads_of(once).size(), 1u) << once;
  for (const char* never : {"s-null", "s-beta", "s-gamma", "s-path"}) {
    EXPECT_TRUE(plane.uploads_of(never).empty()) << never;
  }
  EXPECT_EQ(stop(*daemon), 0);
}

TEST(ServeStream, PoisonSessionsDoNotHoldBackANewerOne) {
  ControlPlane plane;
  testing::TempDir dir;
  const fs::path a = dir / "repos/alpha";
  testing::make_repo_with_one_commit(a);
  DaemonProcess daemon(dir.path(), workspace_section(plane.base_url()));
  for (int i = 0; i < 30; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    post_session(daemon, {"s-poison-" + n, a, "2026-03-01T09:" + n + ":00.000Z", true, "copied from /Users/me/x"});
  }
  post_session(daemon, {"s-good", a, "2026-03-01T12:00:00.000Z"});
  sql(daemon.ledger(), opt_in(repository_of(daemon.ledger(), "s-good")));

  ASSERT_TRUE(daemon.logged("UploadPassReport { accepted: 0, deferred: 0, rejected: 0, failed: 25 }", 30s));
  ASSERT_TRUE(daemon.logged("UploadPassReport { accepted: 1, deferred: 0, rejected: 0, failed: 5 }", 30s));
  EXPECT_EQ(plane.uploads_of("s-good").size(), 1u);
  EXPECT_EQ(sql(daemon.ledger(), "SELECT COUNT(*) FROM stream_cursor "
                                 "WHERE session_id LIKE 's-poison-%' AND uploaded_at IS NULL AND attempts >= 1"),
            "30");
  EXPECT_EQ(sql(daemon.ledger(), "SELECT DISTINCT last_error FROM stream_cursor WHERE session_id LIKE 's-poison-%'"),
            "policy rejected: session upload contains an absolute local path");
}

}  // namespace
}  // namespace dadid::daemon::session_upload
