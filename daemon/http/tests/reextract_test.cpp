// Re-extraction of memory drafts over real HTTP on a real ledger: the run
// slot, target resolution, the background run and its status.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/extract/reextract.hpp"
#include "daemon/store/draft_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the re-extract routes over loopback HTTP and checks the results in the replies, the
// status route and the ledger. A test first calls start_default, because begin sends the control
// token set there. begin returns as soon as the run is accepted or refused, and the work goes on
// in the background, so ledger checks come after wait_done. One test writes the run slot by hand
// instead, and the last one calls the deduplication function with no server.
class Reextract : public testfix::IntakeServer {
 protected:
  void start_default() { start(std::move(base_state()).with_control_token("ctl")); }
  testing::RawResponse begin(const std::string& body) {
    return testing::raw_http(server_->port(), "POST /capture/reextract HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer ctl\r\n"
                                              "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  json status() { return json::parse(get("/capture/reextract/status").body); }
  // Polls up to 300 times, 10 ms apart, then returns whatever status it finds. A run that never
  // ends therefore shows as "running" in the caller's comparison instead of hanging the test.
  json wait_done() {
    for (int i = 0; i < 300; ++i) {
      auto s = status();
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(10ms);
    }
    return status();
  }
  // Also ends a session that was posted earlier without endedAt, as s1 is below. A failed ASSERT
  // leaves only this helper, not the calling test.
  void ended_session(const std::string& id) {
    ASSERT_EQ(post("/sessions", R"({"id":")" + id +
                                    R"(","agent":"codex","startedAt":"2026-03-01T10:00:00.000Z",)"
                                    R"("endedAt":"2026-03-01T11:00:00.000Z","redactionPolicyVersion":"v1"})")
                  .status,
              200);
  }
};

TEST_F(Reextract, IdleThenAnEmptyRunEndsDoneWithTheStructuredExtractor) {
  start_default();
  auto idle = get("/capture/reextract/status");
  ASSERT_EQ(idle.status, 200);
  // The idle status has no extractor key; it appears once a run has ended.
  EXPECT_EQ(idle.body, R"({"state":"idle","sessionsTotal":0,"sessionsDone":0,"sessionsFailed":0})");
  auto r = begin("{}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"accepted":true,"sessionsTotal":0})");
  EXPECT_EQ(wait_done().dump(),
            json::parse(R"({"state":"done","sessionsTotal":0,"sessionsDone":0,"sessionsFailed":0,)"
                        R"("extractor":"structured"})")
                .dump());
}

TEST_F(Reextract, NamedTargetsAreDeduplicatedAndUnknownSessionsCountAsFailures) {
  start_default();
  ended_session("b");
  // The repeated "a" is dropped, leaving a and b for a total of 2. Only b exists, so one session
  // is done and one fails, and the run as a whole still ends as done.
  auto r = begin(R"({"sessionIds":["a","a","b"]})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"accepted":true,"sessionsTotal":2})");
  auto s = wait_done();
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["sessionsDone"], 1);
  EXPECT_EQ(s["sessionsFailed"], 1);
}

TEST_F(Reextract, AnAcceptedDraftBecomesUnreviewedAgain) {
  start_default();
  ASSERT_EQ(post("/sessions", R"({"id":"s1","agent":"codex","startedAt":"2026-03-01T10:00:00.000Z",)"
                              R"("redactionPolicyVersion":"v1"})")
                .status,
            200);
  ASSERT_EQ(post("/sessions/s1/events", R"({"id":"e1","sessionId":"s1","kind":"task_prompt",)"
                                        R"("observedAt":"2026-03-01T10:00:01.000Z","summary":"fix it"})")
                .status,
            200);
  ended_session("s1");
  const store::DraftStore drafts(*pool_);
  auto accepted = drafts.accept("draft_s1", "dev", "2026-03-01T12:00:00.000Z");
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_EQ(begin("{}").status, 202);
  auto s = wait_done();
  EXPECT_EQ(s["sessionsTotal"], 1);
  EXPECT_EQ(s["sessionsDone"], 1);
  EXPECT_EQ(drafts.get("draft_s1").value()->status, protocol::DraftStatus::kUnreviewed);
  // The status alone would not show that the reviewer and review time were cleared too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts WHERE reviewer IS NULL AND reviewed_at IS NULL"), 1);
}

TEST_F(Reextract, AnUndecodableRowIsNoTargetUnlessNamed) {
  start_default();
  ended_session("s1");
  sql("UPDATE session_memory_drafts SET raw_json = '{\"id\":\"draft_s1\",broken' WHERE id = 'draft_s1'");
  ASSERT_EQ(begin("{}").body, R"({"accepted":true,"sessionsTotal":0})");
  // The slot must be free before the next begin, or that request would get a 409.
  wait_done();
  ASSERT_EQ(begin(R"({"sessionIds":["s1"]})").status, 202);
  EXPECT_EQ(wait_done()["sessionsDone"], 1);
  EXPECT_TRUE(store::DraftStore(*pool_).get("draft_s1").has_value());
}

TEST_F(Reextract, ASecondStartWhileRunningIs409AndChangesNothing) {
  start_default();
  {
    // The lock lasts only for this block and is released before the request is sent.
    std::lock_guard lock(state_->reextract->mutex);
    // Planting a running state avoids racing a real run, and the distinct counts 7, 3 and 1 make a
    // partial reset visible.
    state_->reextract->value = ReextractStatus{ReextractRunState::Running, 7, 3, 1, protocol::ExtractorKind::kModel};
  }
  auto r = begin(R"({"sessionIds":["x"]})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "a re-extract run is already in progress");
  EXPECT_EQ(state_->reextract->snapshot(),
            (ReextractStatus{ReextractRunState::Running, 7, 3, 1, protocol::ExtractorKind::kModel}));
}

TEST(ReextractTargets, DedupKeepsFirstOccurrences) {
  // The empty string is an ordinary value here: kept once, in its first place.
  EXPECT_EQ(reextract::dedup_preserving_order({"b", "a", "b", "", "a", ""}),
            (std::vector<std::string>{"b", "a", ""}));
}

}  // namespace
}  // namespace dadid::daemon::http
