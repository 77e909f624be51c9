// POST /import/session over real HTTP on a real ledger: the adjustments, the
// draft answer, idempotence and partial failure.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/store/draft_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

// Posts a whole session with its events in one request, then checks the answer and the rows left
// in the ledger separately. The tests share this session text, which says its origin is capture
// and has no endedAt, and add events built by a helper that pastes its arguments in unescaped.
// Each test starts its own server before posting.
const std::string kSession =
    R"({"id":"imp1","agent":"codex","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1",)"
    R"("origin":"capture"})";

std::string import_event_body(const std::string& id, const std::string& session, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","sessionId":")" + session +
         R"(","kind":"task_prompt","observedAt":"2026-03-01T10:00:01.000Z","summary":"port the parser")" + extra +
         "}";
}

class SessionImport : public testfix::IntakeServer {};

TEST_F(SessionImport, StoresAClosedImportedSessionAndAnswersItsDraft) {
  start(base_state());
  const std::string body = R"({"session":)" + kSession + R"(,"events":[)" + import_event_body("e1", "imp1") + "]}";
  auto r = post("/import/session", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto draft = json::parse(r.body);
  EXPECT_EQ(draft["id"], "draft_imp1");
  EXPECT_EQ(draft["problem"], "port the parser");
  EXPECT_EQ(draft["outcome"], "ended");
  EXPECT_EQ(draft["status"], "unreviewed");
  // With no endedAt posted, the stored end is startedAt, 10:00:00, and not the 10:00:01 of the
  // event.
  EXPECT_EQ(text("SELECT ended_at FROM agent_sessions WHERE id = 'imp1'"),
            std::optional<std::string>("2026-03-01T10:00:00.000Z"));
  EXPECT_NE(text("SELECT raw_json FROM agent_sessions WHERE id = 'imp1'")->find(R"("origin":"import")"),
            std::string::npos);

  // A repeat stores no second event and answers the stored draft, reviewed or not.
  ASSERT_TRUE(store::DraftStore(*pool_).accept("draft_imp1", "dev", "2026-03-02T00:00:00.000Z"));
  auto again = post("/import/session", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["status"], "accepted");
  // An equal createdAt shows that the repeat did not build the draft anew.
  EXPECT_EQ(json::parse(again.body)["createdAt"], draft["createdAt"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id = 'imp1'"), 1);
}

TEST_F(SessionImport, AnEventOfNoSessionFailsAfterWhatCameBefore) {
  start(base_state());
  const std::string body = R"({"session":)" + kSession + R"(,"events":[)" + import_event_body("e1", "imp1") + "," +
                           import_event_body("e2", "ghost") + "," + import_event_body("e3", "imp1") + "]}";
  // Only e2 names a session that does not exist; e1 and e3 are valid, so what is left shows where
  // the import stopped.
  auto r = post("/import/session", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("internal: extract on close: database error: import agent event: ")) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE id = 'imp1'"), 1);
  // Nothing is rolled back and nothing after the failure is tried: e1 stays, e2 failed, and e3 was
  // never stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id = 'e1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 0);
}

TEST_F(SessionImport, RefusedBodies) {
  start(base_state());
  auto missing = post("/import/session", R"({"events":[]})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("session"), std::string::npos) << missing.body;
  // The body is joined as raw text because a json object could not hold the same key twice.
  auto twice = post("/import/session", R"({"session":)" + kSession + R"(,"session":)" + kSession + "}");
  EXPECT_EQ(twice.status, 422) << twice.body;
  // The second body held a valid session, yet its refusal left no row either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions"), 0);
}

}  // namespace
}  // namespace dadid::daemon::http
