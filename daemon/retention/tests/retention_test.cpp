// Retention on a real ledger: referenced rows never block a pass, nothing
// newer than the cutoff goes, unended sessions and accepted drafts stay, and
// a pass with nothing to delete logs nothing.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/retention/retention.hpp"
#include "daemon/sensor/tests/sensor_test_util.hpp"
#include "daemon/store/retention_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::retention {
namespace {

using namespace std::chrono_literals;
using sensor::testutil::LogCapture;

// Far on either side of a 30-day cutoff, so the outcome does not hang on the day the tests run.
// Both have the format of the cutoff expression, which lets them compare correctly as text.
constexpr const char* kOld = "2020-01-01T00:00:00.000Z";
constexpr const char* kNew = "2999-01-01T00:00:00.000Z";

// The helpers fill in just enough columns for a valid row and leave the ids and ages to the test.
// Parents have to be inserted before their children. In the format strings '{{}}' comes out as the
// empty JSON object '{}'.
class Retention : public store::testutil::LedgerTest {
 protected:
  void event(const std::string& id, const char* at) {
    sql(fmt::format("INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, "
                    "raw_json) VALUES ('{0}', 'manual', '{1}', '{1}', '/w', 'r', 'main', 's', '{{}}')",
                    id, at));
  }
  // The dedupe key is derived from the id ('g_old' gives 'k-g_old'), so cards with different ids
  // do not collide on it.
  void guidance(const std::string& id, const std::string& event_id, const char* at) {
    sql(fmt::format("INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, "
                    "title, raw_json) VALUES ('{0}', '{1}', '{2}', 'k-{0}', 'r', 'c', 'high', 't', '{{}}')",
                    id, event_id, at));
  }
  void feedback(const std::string& id, const std::string& guidance_id, const char* at) {
    sql(fmt::format("INSERT INTO feedback (id, guidance_id, label, created_at, raw_json) VALUES ('{}', '{}', "
                    "'useful', '{}', '{{}}')",
                    id, guidance_id, at));
  }
  // A null `ended` becomes an unquoted SQL NULL, which marks a session that is still open. Any
  // other value is quoted as text.
  void session(const std::string& id, const char* started, const char* ended) {
    sql(fmt::format("INSERT INTO agent_sessions (id, agent, started_at, ended_at, redaction_policy_version, "
                    "raw_json) VALUES ('{}', 'claude_code', '{}', {}, 'v1', '{{}}')",
                    id, started, ended ? fmt::format("'{}'", ended) : "NULL"));
  }
  void session_event(const std::string& id, const std::string& session_id, const char* at) {
    sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES ('{}', "
                    "'{}', 'task_prompt', '{}', '{{}}')",
                    id, session_id, at));
  }
  // The artifact is always old, so a session kept because of it is kept for the reference and not
  // for the artifact's age.
  void artifact(const std::string& id, const std::string& session_id) {
    sql(fmt::format("INSERT INTO session_artifacts (id, session_id, retention_class, created_at, "
                    "redaction_policy_version, content_digest, nonce, ciphertext) VALUES ('{}', '{}', "
                    "'redacted_long', '{}', 'v1', 'd', x'00', x'00')",
                    id, session_id, kOld));
  }
  // Status is the one thing that varies besides the id: every draft is old and names session 's',
  // which these tests never insert.
  void draft(const std::string& id, const char* status) {
    sql(fmt::format("INSERT INTO session_memory_drafts (id, session_id, status, extractor, redaction_policy_version, "
                    "created_at, raw_json) VALUES ('{}', 's', '{}', 'heuristic', 'v1', '{}', '{{}}')",
                    id, status, kOld));
  }
  // Sorted by id, so the expected lists do not depend on the order in which SQLite returns rows.
  std::vector<std::string> ids(const std::string& table) {
    return texts("SELECT id FROM " + table + " ORDER BY id");
  }
};

TEST_F(Retention, ChildrenGoFirstAndReferencedOrNewerRowsStay) {
  // An old chain: feedback, guidance and event all go in one pass.
  event("e_old", kOld);
  guidance("g_old", "e_old", kOld);
  feedback("f_old", "g_old", kOld);
  // An old event with new guidance stays, as does its guidance.
  event("e_kept", kOld);
  guidance("g_new", "e_kept", kNew);
  // Old guidance with new feedback stays, and so does its event.
  event("e_kept2", kOld);
  guidance("g_kept", "e_kept2", kOld);
  feedback("f_new", "g_kept", kNew);
  event("e_new", kNew);

  // Four old sessions, one per rule. 's_ended' goes with its event. 's_late_event' loses 'se_b'
  // but stays for the newer 'se_c'. 's_artifact' stays because an artifact refers to it. 's_open'
  // has no end, so it and its old event 'se_d' both stay.
  session("s_ended", kOld, kOld);
  session_event("se_a", "s_ended", kOld);
  session("s_late_event", kOld, kOld);
  session_event("se_b", "s_late_event", kOld);
  session_event("se_c", "s_late_event", kNew);
  session("s_artifact", kOld, kOld);
  artifact("art_1", "s_artifact");
  session("s_open", kOld, nullptr);
  session_event("se_d", "s_open", kOld);

  // Both drafts have the same age, so the status alone decides which one goes.
  draft("d_pending", "pending");
  draft("d_accepted", "accepted");
  // Nudges and heartbeats have no children here: one old and one new row of each show that age
  // decides.
  sql(fmt::format("INSERT INTO nudge_events (id, local_day, pattern, created_at) VALUES ('n_old', '2020-01-01', 'p', "
                  "'{}'), ('n_new', '2999-01-01', 'p', '{}')",
                  kOld, kNew));
  sql(fmt::format("INSERT INTO merge_guard_hook_heartbeats (host, session_id, last_seen) VALUES ('h', 'old', '{}'), "
                  "('h', 'new', '{}')",
                  kOld, kNew));

  auto pruned = prune_once(pool(), 30);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  // f_old, g_old, e_old, n_old, one heartbeat, se_a, se_b, s_ended, d_pending.
  EXPECT_EQ(*pruned, 9u);
  EXPECT_EQ(ids("events"), (std::vector<std::string>{"e_kept", "e_kept2", "e_new"}));
  EXPECT_EQ(ids("guidance"), (std::vector<std::string>{"g_kept", "g_new"}));
  EXPECT_EQ(ids("feedback"), (std::vector<std::string>{"f_new"}));
  EXPECT_EQ(ids("agent_sessions"), (std::vector<std::string>{"s_artifact", "s_late_event", "s_open"}));
  EXPECT_EQ(ids("agent_session_events"), (std::vector<std::string>{"se_c", "se_d"}));
  EXPECT_EQ(ids("session_memory_drafts"), (std::vector<std::string>{"d_accepted"}));
  EXPECT_EQ(ids("nudge_events"), (std::vector<std::string>{"n_new"}));
  EXPECT_EQ(texts("SELECT session_id FROM merge_guard_hook_heartbeats"), (std::vector<std::string>{"new"}));

  // Nothing more to do: the next pass deletes nothing.
  auto again = prune_once(pool(), 30);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

// With zero days the cutoff is the current time, so a row only a second old already goes while one
// in the future stays.
TEST_F(Retention, ZeroDaysCutsAtTheMomentOfTheStatement) {
  // SQLite writes this timestamp in the cutoff's own format. The second subtracted keeps it
  // strictly before the cutoff even if insert and delete run within the same millisecond.
  sql("INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, raw_json) "
      "VALUES ('e_just_now', 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 seconds'), '', '/w', 'r', 'm', "
      "'s', '{}')");
  event("e_future", kNew);
  auto pruned = prune_once(pool(), 0);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(ids("events"), std::vector<std::string>{"e_future"});
  // Pins the exact SQL, because stored timestamps are compared as text and a different format
  // would shift the cutoff.
  EXPECT_EQ(store::retention::cutoff_expr(7), "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-7 days')");
}

TEST_F(Retention, LoopLogsOnlyPassesThatDeleteAndExitsOnShutdown) {
  event("e_old", kOld);
  LogCapture logs;
  ShutdownSender shutdown;
  // The capture subscribes on this thread before the new one starts, so the shutdown sent below
  // cannot come before the subscription. The 20 ms interval leaves room for several passes in the
  // 200 ms sleep.
  std::thread loop([&, rx = shutdown.subscribe()] { run_retention_loop(pool(), 30, rx, 20ms); });
  // Several passes run; only the first one deletes anything.
  std::this_thread::sleep_for(200ms);
  shutdown.send_shutdown();
  // Joining first ensures that the exit line is logged before the checks, and that the loop no
  // longer uses the fixture's pool.
  loop.join();
  EXPECT_EQ(logs.matching({"retention loop starting", "retention_days=30"}).size(), 1u);
  EXPECT_EQ(logs.matching({"retention pruned", "rows=1"}).size(), 1u);
  // Without a row count in the pattern, this would also catch a 'rows=0' line from the later,
  // empty passes.
  EXPECT_EQ(logs.matching({"retention pruned"}).size(), 1u);
  EXPECT_EQ(logs.matching({"retention loop exiting"}).size(), 1u);
}

TEST_F(Retention, AFailedStatementEndsThePassWithItsTable) {
  event("e_old", kOld);
  // The trigger makes a delete of a nudge row fail with the message 'kept', which must reach the
  // caller.
  sql("CREATE TRIGGER no_nudge_delete BEFORE DELETE ON nudge_events BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // A SQLite trigger fires per row, so without an old nudge to delete the statement would succeed.
  sql(fmt::format("INSERT INTO nudge_events (id, local_day, pattern, created_at) VALUES ('n', 'd', 'p', '{}')", kOld));
  // A complete pass would delete this draft; that it survives shows the pass ended at the nudge
  // statement.
  draft("d_pending", "pending");
  auto pruned = prune_once(pool(), 30);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().display(), "database error: retention delete from nudge_events: kept");
  // Earlier statements stay committed; later ones did not run.
  EXPECT_TRUE(ids("events").empty());
  EXPECT_EQ(ids("session_memory_drafts"), std::vector<std::string>{"d_pending"});
}

// While uploads are on, old rows not yet sent stay: events past the cursor
// or parked, feedback still in the outbox. Sent and local-only rows go.
TEST_F(Retention, UnsentRowsStayWhileUploadsAreOn) {
  // The insert order matters, because the upload cursor set below is a sequence number. The first
  // three events lie at or before it, 'e4_unsent' after it.
  for (const char* id : {"e1_sent", "e2_parked", "e3_local", "e4_unsent"}) event(id, kOld);
  sql("UPDATE events SET no_sync = 1 WHERE id = 'e3_local'");
  // Puts the cursor at the sequence number of 'e3_local', as if uploads had got that far.
  sql("INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
      "SELECT 'events', event_id, '', seq FROM event_ingest_seq WHERE event_id = 'e3_local'");
  // 'e2_parked' lies before the cursor, so this row is what keeps it.
  sql("INSERT INTO workspace_sync_parked (workspace_id, table_name, item_id, status, error, parked_at) "
      "VALUES ('w', 'events', 'e2_parked', 422, 'refused', '2020-01-01T00:00:00.000Z')");
  // Inserted after the cursor was set, so this event counts as unsent; its guidance also stays
  // while 'f_unsent' refers to it.
  event("e_g", kOld);
  guidance("g", "e_g", kOld);
  feedback("f_sent", "g", kOld);
  feedback("f_unsent", "g", kOld);
  // Removing the outbox row stands for a finished upload. The one for 'f_unsent' is left in place.
  sql("DELETE FROM feedback_outbox WHERE feedback_id = 'f_sent'");

  auto pruned = prune_once(pool(), 30, {}, {.events = true, .feedback = true});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  EXPECT_EQ(ids("feedback"), std::vector<std::string>{"f_unsent"});
  EXPECT_EQ(ids("events"), (std::vector<std::string>{"e2_parked", "e4_unsent", "e_g"}));

  // With uploads off the age alone decides, and the outbox row goes with its
  // feedback.
  auto off = prune_once(pool(), 30);
  ASSERT_TRUE(off.has_value());
  // This includes 'e_g': its feedback and guidance are deleted earlier in the same pass, which
  // frees the event.
  EXPECT_TRUE(ids("events").empty());
  EXPECT_TRUE(texts("SELECT feedback_id FROM feedback_outbox").empty());
}

}  // namespace
}  // namespace dadid::daemon::retention
