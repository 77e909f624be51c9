// The built binary: sessions posted, imported, listed and deleted over real
// HTTP leave the ledger as the answers say.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both tokens match the ones SetUp writes into the config. The tests list and delete with the
// bearer token, and post and import with the capture one. Each constant ends in CRLF because
// request() splices it straight in front of the next header.
const std::string kBearer = "Authorization: Bearer bearer-tok\r\n";
const std::string kCapture = "Authorization: Bearer capture-tok\r\n";

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The
// session is a parameter of its own so that a test can slip in an event that belongs to a session
// other than the one being imported.
std::string event(const std::string& id, const std::string& session, const std::string& summary) {
  return R"({"id":")" + id + R"(","sessionId":")" + session +
         R"(","kind":"task_prompt","observedAt":"2026-03-01T10:00:01.000Z","summary":")" + summary + R"("})";
}

class ServeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ledger path goes into the config so that count() can open the very database file the
    // daemon writes.
    serve_.emplace(config_,
                   "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                       ledger_.string() + "\"\n",
                   dir_ / "home");
    port_ = serve_->port();
  }
  void TearDown() override {
    if (serve_) {
      // The stop is part of each test: after SIGTERM the daemon must exit with 0 within 30
      // seconds. The guard covers a start that threw in SetUp, since gtest still calls TearDown
      // then.
      serve_->process().send_signal(SIGTERM);
      EXPECT_EQ(serve_->process().wait(30s), 0);
    }
  }
  testing::RawResponse request(const std::string& method, const std::string& path, const std::string& auth,
                               const std::string& body = "") {
    // The length is taken from the body, so GET and DELETE send a length of 0. A non-empty auth
    // must bring its own CRLF, or it would run into Content-Type.
    return testing::raw_http(port_, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Looks at the ledger through a pool of its own while the daemon is running, so the tests check
  // stored rows and not just answers. Without a connection it records a failure and gives -1,
  // which no row count can equal.
  std::int64_t count(const std::string& sql) {
    auto pool = store::LedgerPool::create(ledger_);
    auto conn = pool.acquire();
    EXPECT_TRUE(conn);
    return conn ? store::testutil::query_int(**conn, sql) : -1;
  }

  // Declared first because config_ and ledger_ are built from it. It is also destroyed last, so
  // the daemon's handle in serve_ goes before the directory.
  testing::TempDir dir_;
  std::filesystem::path config_ = dir_ / "config.toml";
  std::filesystem::path ledger_ = dir_ / "data" / "ledger.db";
  std::optional<testing::ServeProcess> serve_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeSessions, ImportAnswersTheDraftOnceAndKeepsWhatCameBeforeAFailure) {
  // Sent with origin "capture" and without endedAt, so the "import" origin and the end time listed
  // below can only come from the import.
  const std::string session =
      R"({"id":"imp1","agent":"codex","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1",)"
      R"("origin":"capture"})";
  const std::string body = R"({"session":)" + session + R"(,"events":[)" + event("e1", "imp1", "port the parser") + "]}";

  auto first = request("POST", "/import/session", kCapture, body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto draft = json::parse(first.body);
  EXPECT_EQ(draft["id"], "draft_imp1");
  EXPECT_EQ(draft["problem"], "port the parser");
  EXPECT_EQ(draft["status"], "unreviewed");

  // The stored session is an import, closed at its start.
  auto listed = request("GET", "/sessions", kBearer);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto sessions = json::parse(listed.body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << listed.body;
  EXPECT_EQ(sessions[0]["origin"], "import");
  EXPECT_EQ(sessions[0]["endedAt"], "2026-03-01T10:00:00.000Z");

  // Repeating the same body must change nothing: the answer equals the first draft and e1 is still
  // a single row.
  auto again = request("POST", "/import/session", kCapture, body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body), draft);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id = 'imp1'"), 1);

  // An event of no session fails with the import text; the events before it stay.
  const std::string broken = R"({"session":)" +
                             std::string(R"({"id":"imp2","agent":"codex","startedAt":"2026-03-01T11:00:00.000Z",)"
                                         R"("redactionPolicyVersion":"v1"})") +
                             R"(,"events":[)" + event("f1", "imp2", "a") + "," + event("f2", "ghost", "b") + "]}";
  // f1 names the imported session and is stored; f2 names "ghost", which no request has created,
  // and ends the import there. The error text has to name the step that failed.
  auto failed = request("POST", "/import/session", kCapture, broken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("import agent event: "), std::string::npos) << failed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id = 'f1'"), 1);
  // The failure comes before drafting, so a half-imported session has no draft.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts WHERE id = 'draft_imp2'"), 0);
}

TEST_F(ServeSessions, AnEndedSessionIsDraftedOnceAndDeletedWithItsDraft) {
  const std::string ended =
      R"({"id":"s1","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z",)"
      R"("endedAt":"2026-03-01T10:30:00.000Z","redactionPolicyVersion":"v1"})";
  auto posted = request("POST", "/sessions", kCapture, ended);
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The posted session already has an endedAt, and its draft exists by the time the answer is
  // back, with no further request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts WHERE id = 'draft_s1'"), 1);
  EXPECT_EQ(request("POST", "/sessions", kCapture, ended).status, 200);
  // Counted without an id, so a second draft under another id would fail here too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 1);

  // A baseline is needed because the posts above may have left audit rows of their own; only the
  // growth caused by the delete is checked.
  const auto audit_before = count("SELECT COUNT(*) FROM audit");
  auto deleted = request("DELETE", "/sessions/s1", kBearer);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 0);
  // Intent and completion rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audit_before + 2);
}

}  // namespace
}  // namespace dadid::daemon
