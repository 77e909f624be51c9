// POST /events through the default pipeline and GET
// /sessions/:session_id/transcript, over real HTTP on a real ledger.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dadid_protocol/event.hpp"
#include "daemon/store/session_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

using testfix::manual_event_body;

// Fixture for the POST /events tests. It adds no state of its own: starting the server, posting
// and counting rows are inherited. The server isn't up after construction, so a test has to call
// start_with_pipeline() before its first post.
class EventIntake : public testfix::IntakeServer {
 protected:
  // Passes base_state() on unchanged, so these tests run with the fixture's default set-up.
  void start_with_pipeline() { start(base_state()); }
};

// Stores one event with the flag off and one with it on, then posts both ids again with the
// opposite flag. The 409 must report the flag from the ledger: ev_plain was stored without noSync,
// so its repeat with noSync=true still answers false.
TEST_F(EventIntake, DuplicateReportsTheStoredNoSyncFlag) {
  start_with_pipeline();
  const auto plain = post("/events", manual_event_body("ev_plain"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, "[]");
  ASSERT_EQ(post("/events?noSync=true", manual_event_body("ev_local")).status, 200);
  // Pins the stored values before the repeats, so the loop below compares the answers with known
  // rows.
  EXPECT_EQ(count("SELECT no_sync FROM events WHERE id = 'ev_plain'"), 0);
  EXPECT_EQ(count("SELECT no_sync FROM events WHERE id = 'ev_local'"), 1);

  // stored is the flag of the first post. It selects the opposite query for the second one and is
  // also the value the answer must carry.
  for (const auto& [id, stored] : std::vector<std::pair<std::string, bool>>{{"ev_plain", false}, {"ev_local", true}}) {
    // The second post's own flag changes nothing.
    const auto again = post(stored ? "/events" : "/events?noSync=true", manual_event_body(id));
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(*again.header("content-type"), "text/plain; charset=utf-8");
    const auto body = json::parse(again.body);
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("duplicate event id: event id " + id + ": "))
        << again.body;
    // Checked on the raw text because a parsed json object sorts its keys and would hide the order
    // they were sent in.
    EXPECT_EQ(again.body.find(R"({"error":)"), 0u);
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["noSync"], stored);
  }
  // Two first posts and two refused repeats leave two rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
}

TEST_F(EventIntake, QueryBodyAndReservedMarkerRefusals) {
  start_with_pipeline();
  // An empty answer means that the response text is not compared, just the status.
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // The row with both reserved values expects the reviewSource message, which fixes the refusal
  // that wins when both apply.
  const std::vector<Case> cases = {
      {"/events?noSync=1", manual_event_body("a"), 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/events?noSync=true&noSync=false", manual_event_body("a"), 400,
       "Failed to deserialize query string: duplicate field `noSync`"},
      {"/events", manual_event_body("b", {{"reviewStatus", {std::string("complete")}}}), 400,
       "bad request: reviewStatus 'complete' is reserved (use /guard/review-complete)"},
      {"/events",
       manual_event_body("c", {{"reviewStatus", {std::string("complete")}}, {"reviewSource", {std::string("explicit_marker")}}}),
       400, "bad request: reviewSource 'explicit_marker' is reserved"},
      {"/events", R"({"id":"d"})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Checked once after the whole table, so a refused post that still wrote its row would show up
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

// Follows the profile table through a valid stage, an unrecognised one and a refused duplicate.
// The profile from the first post must be the sole row at the end.
TEST_F(EventIntake, StageEventsKeepTheProfileCurrent) {
  start_with_pipeline();
  ASSERT_EQ(post("/events", manual_event_body("s1", {{"stage", {std::string("plan")}}})).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_stage_profiles WHERE project = 'proj' AND stage = 'plan'"), 1);
  // An unrecognised stage does not refuse the event. It gets a 200, and the total below shows that
  // it adds no profile.
  ASSERT_EQ(post("/events", manual_event_body("s2", {{"stage", {std::string("nonsense")}}})).status, 200);
  // A duplicate with another stage writes no profile.
  ASSERT_EQ(post("/events", manual_event_body("s1", {{"stage", {std::string("review")}}})).status, 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_stage_profiles"), 1);
  // Together with the total of one, this rules out both an extra row and the plan row having been
  // changed to review.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_stage_profiles WHERE stage = 'plan'"), 1);
}

class Transcript : public testfix::IntakeServer {};

// Imports 501 events, one more than a transcript holds. The oldest is dropped but still counts in
// the numbering, so the turns run from seq 2 to seq 501.
TEST_F(Transcript, KeepsTheLast500TurnsWithTheirNumbers) {
  start(base_state());
  const store::AgentSessionStore sessions(*pool_);
  protocol::AgentSession s;
  s.id = "big";
  s.agent = protocol::AgentKind::kCodex;
  s.started_at = "2026-03-01T10:00:00.000Z";
  s.redaction_policy_version = "v1";
  ASSERT_TRUE(sessions.upsert_session(s));
  // Reuses the record under a second id and gives it no events, for the empty transcript below.
  s.id = "empty";
  ASSERT_TRUE(sessions.upsert_session(s));
  const std::array kinds = {protocol::AgentSessionEventKind::kUserDecision, protocol::AgentSessionEventKind::kStop,
                            protocol::AgentSessionEventKind::kPlan};
  for (int i = 0; i < 501; ++i) {
    protocol::AgentSessionEvent e;
    e.id = fmt::format("e{:04}", i);
    e.session_id = "big";
    // Cycles through the three kinds by i % 3. After e0000 is dropped, turn 0 is i = 1 (kStop,
    // "other"), turn 1 is i = 2 (kPlan, "assistant") and turn 2 is i = 3 (kUserDecision, "user").
    e.kind = kinds[static_cast<std::size_t>(i) % 3];
    // One second apart, so the order by time is the order of i. The last event, i = 500, falls at
    // 10:08:20.
    e.observed_at = fmt::format("2026-03-01T10:{:02}:{:02}.000Z", i / 60, i % 60);
    // Odd events have no summary. Turn 0 is i = 1, so it shows that a missing summary is sent as
    // an empty string.
    if (i % 2 == 0) e.summary = "s" + std::to_string(i);
    ASSERT_TRUE(sessions.import_event(e));
  }
  const auto r = get("/sessions/big/transcript");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json::parse(r.body);
  EXPECT_EQ(r.body.find(R"({"agent":"codex","sessionId":"big","truncated":true,"turns":[{"at":)"), 0u) << r.body.substr(0, 120);
  ASSERT_EQ(body["turns"].size(), 500u);
  EXPECT_EQ(body["turns"][0], json::parse(R"({"at":"2026-03-01T10:00:01.000Z","kind":"other","seq":2,"summary":""})"));
  EXPECT_EQ(body["turns"][1]["kind"], "assistant");
  EXPECT_EQ(body["turns"][2]["kind"], "user");
  EXPECT_EQ(body["turns"][499]["seq"], 501);

  // A known session without events gives an empty list, while an unknown id below gives a 404.
  EXPECT_EQ(get("/sessions/empty/transcript").body, R"({"agent":"codex","sessionId":"empty","truncated":false,"turns":[]})");
  const auto unknown = get("/sessions/nope/transcript");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown session 'nope'");
}

// Transcripts are kept between writes: an event stored after one was read
// is in the next answer, whichever connection stored it.
TEST_F(Transcript, AnEventStoredAfterAReadIsInTheNextAnswer) {
  start(base_state());
  const store::AgentSessionStore sessions(*pool_);
  protocol::AgentSession s;
  s.id = "live";
  s.agent = protocol::AgentKind::kCodex;
  s.started_at = "2026-03-01T10:00:00.000Z";
  s.redaction_policy_version = "v1";
  ASSERT_TRUE(sessions.upsert_session(s));
  // The seconds are written as "0" plus i, so i must stay a single digit. A failed ASSERT in here
  // leaves the lambda, not the test.
  const auto add = [&](int i) {
    protocol::AgentSessionEvent e;
    e.id = fmt::format("l{}", i);
    e.session_id = "live";
    e.kind = protocol::AgentSessionEventKind::kPlan;
    e.observed_at = fmt::format("2026-03-01T10:00:0{}.000Z", i);
    e.summary = "step " + std::to_string(i);
    ASSERT_TRUE(sessions.import_event(e));
  };
  add(1);
  const auto first = get("/sessions/live/transcript");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["turns"].size(), 1u);
  // With no write in between, the second read must match the first byte for byte.
  EXPECT_EQ(get("/sessions/live/transcript").body, first.body);
  add(2);
  const auto second = get("/sessions/live/transcript");
  ASSERT_EQ(second.status, 200) << second.body;
  const auto turns = json::parse(second.body)["turns"];
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["summary"], "step 2");
  EXPECT_EQ(turns[1]["seq"], 2);
}

}  // namespace
}  // namespace dadid::daemon::http
