// One pass of the session uploader on a real ledger against a loopback
// control plane: a deferred answer ends the pass and backs the task off, a
// pass with nothing to do is empty (so the loop logs nothing), and the
// doctor line of the stream.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "dadid_testing/mock_http.hpp"
#include "daemon/config/config.hpp"
#include "daemon/session_upload/uploader.hpp"
#include "daemon/status/status.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "daemon/store/workspace_sync_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::session_upload::uploader {
namespace {

using namespace std::chrono_literals;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

// Each test gets a ledger with one opted-in repository and a server that gives the same answer to
// every request until answer() changes it. Time stands still unless a test moves now_.
class SessionUploader : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // The handler reads answer_ under mu_ at each request, so a test can swap the reply between
    // passes while the server is running.
    mock_.emplace([this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
    // The opt-in names ws-42, the same workspace deps() uploads for, and add_session files its
    // sessions under rep_a. If these ids differ, the sessions do not belong to an opted-in
    // repository.
    sql("INSERT INTO repositories (repository_id, repository_key, display_label) VALUES ('rep_a', 'k', 'alpha');"
        "INSERT INTO stream_optin (scope_kind, scope_id, workspace_id, enabled, decided_by) "
        "VALUES ('repository', 'rep_a', 'ws-42', 1, 'test')");
    now_ = std::chrono::system_clock::now();
  }

  void add_session(const std::string& id, const std::string& started, bool ended = true) {
    nlohmann::json raw{{"id", id}, {"agent", "codex"}, {"startedAt", started}, {"redactionPolicyVersion", "v1"}};
    // A session that has not ended lacks endedAt in the JSON and has NULL in the column, so the
    // two forms of the row agree.
    if (ended) raw["endedAt"] = "2026-03-01T12:00:00.000Z";
    sql("INSERT INTO agent_sessions (id, agent, started_at, ended_at, redaction_policy_version, raw_json, "
        "repository_id) VALUES ('" + id + "', 'codex', '" + started + "', " +
        (ended ? "'2026-03-01T12:00:00.000Z'" : "NULL") + ", 'v1', '" + raw.dump() + "', 'rep_a')");
  }

  UploaderDeps deps() {
    auto client = client::SessionUploadClient::create({mock_->base_url(), "tok"});
    EXPECT_TRUE(client.has_value());
    UploaderDeps d{.client = std::make_shared<const client::SessionUploadClient>(std::move(*client)),
                   .workspace_id = "ws-42",
                   .device_id = "dev",
                   .pool = pool(),
                   .poll_interval = 60s};
    // The lambda reads now_ at each call, so moving now_ also affects deps built earlier.
    d.now = [this] { return now_; };
    // Without jitter the task's back-off is exact, which lets the tests probe one second on either
    // side of it.
    d.jitter = [] { return 0.0; };
    return d;
  }

  void answer(MockResponse r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }

  // Members are destroyed in reverse order, so mock_ goes first, while the mutex and the answer
  // its handler uses still exist.
  std::mutex mu_;
  MockResponse answer_{202, ""};
  std::optional<MockHttpServer> mock_;
  std::chrono::system_clock::time_point now_;
};

TEST_F(SessionUploader, DeferredEndsThePassAndBacksOffTheTask) {
  // The digit of the id becomes the minute: s2 starts at 10:02.
  for (const char* id : {"s1", "s2", "s3"}) add_session(id, std::string("2026-03-01T10:0") + id[1] + ":00.000Z");
  answer({503, "down"});
  const auto d = deps();
  EXPECT_EQ(upload_once(d).value(), (UploadPassReport{.deferred = 1}));
  // Three sessions were waiting but one request was made: the pass stopped at the first answer.
  EXPECT_EQ(mock_->requests().size(), 1u);
  auto health = store::WorkspaceSyncStore(pool()).health("ws-42", kHealthTask).value();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->failures_in_a_row, 1);
  EXPECT_EQ(health->last_error, "503 Service Unavailable: down");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_cursor"), 0);  // no session is blamed

  // Within the back-off (2 × 60 s) nothing is sent.
  now_ += 119s;
  // The pass is 119 s after the failure and the wait is 120 s, so due() turns it away before the
  // queue is read.
  EXPECT_TRUE(upload_once(d).value().empty());
  EXPECT_EQ(mock_->requests().size(), 1u);

  answer({202, ""});
  // Now 121 s have passed, just beyond the wait.
  now_ += 2s;
  EXPECT_EQ(upload_once(d).value(), (UploadPassReport{.accepted = 3}));
  health = store::WorkspaceSyncStore(pool()).health("ws-42", kHealthTask).value();
  // A pass without a deferred answer clears the failure run and the next attempt time.
  EXPECT_EQ(health->failures_in_a_row, 0);
  EXPECT_FALSE(health->next_attempt_at.has_value());

  // Everything sent: the next pass has nothing to report.
  EXPECT_TRUE(upload_once(d).value().empty());
  // One deferred request and three accepted ones; the two empty passes added none.
  EXPECT_EQ(mock_->requests().size(), 4u);
}

TEST_F(SessionUploader, RefusedSessionsBackOffAloneAndDoctorSaysSo) {
  add_session("s-refused", "2026-03-01T10:00:00.000Z");
  // This session has no end, so it is neither sent nor counted, though the doctor line reports it.
  add_session("s-open", "2026-03-01T10:01:00.000Z", false);
  answer({404, "gone"});
  const auto d = deps();
  EXPECT_EQ(upload_once(d).value(), (UploadPassReport{.rejected = 1}));
  // The last field is 1 when uploaded_at is still NULL: a refusal records the failure without
  // marking the session as sent.
  EXPECT_EQ(texts("SELECT attempts || '|' || last_error || '|' || (uploaded_at IS NULL) FROM stream_cursor"),
            std::vector<std::string>{"1|control plane returned 404: gone|1"});
  // Its back-off (2 × 60 s) is its own: the task is not failing.
  now_ += 60s;
  // At 60 s the session is still inside its 120 s wait, and the pass is empty.
  EXPECT_TRUE(upload_once(d).value().empty());
  now_ += 61s;
  EXPECT_EQ(upload_once(d).value(), (UploadPassReport{.rejected = 1}));
  // The second refusal raises the wait to 2² × 60 = 240 s, counted from 121 s, so the next try is
  // due 361 s after the start.
  EXPECT_EQ(count("SELECT attempts FROM stream_cursor"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_sync_health WHERE failures_in_a_row > 0"), 0);

  config::Config cfg;
  cfg.workspace = config::WorkspaceConfig{.id = "ws-42", .bearer_token = "t", .control_plane_url = "https://x.test"};
  EXPECT_EQ(status::workspace_check(cfg, &pool()).detail,
            "connected: ws-42; sessions: 1 backing off: control plane returned 404: gone, 1 waiting for end");
  // Without a next attempt time the same refused session counts as waiting, even though its
  // attempts and last error stay in the row.
  sql("UPDATE stream_cursor SET next_attempt_at = NULL");
  EXPECT_EQ(status::workspace_check(cfg, &pool()).detail, "connected: ws-42; sessions: 1 waiting, 1 waiting for end");
}

}  // namespace
}  // namespace dadid::daemon::session_upload::uploader
