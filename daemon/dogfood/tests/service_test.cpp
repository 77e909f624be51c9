/*
 * Drives next_action_response against a real ledger database that each test fills through the
 * fixture's helpers. Sessions and events go in through the store where it accepts them, and
 * through raw SQL where a test needs a repository link or a row the typed call could not write.
 * The answer is then checked for order, grouping, repositories, empty reason and the truncated
 * flag.
 */
#include "daemon/dogfood/service.hpp"

#include <gtest/gtest.h>

#include "dadid_json/codec.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::dogfood::service {
namespace {

class NextActionService : public store::testutil::LedgerTest {
 protected:
  void session(const std::string& id, const std::string& worktree, const std::string& started_at) {
    protocol::AgentSession s;
    s.id = id;
    s.worktree_path = worktree;
    s.started_at = started_at;
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(store().upsert_session(s).has_value());
  }
  // Each event is a tool call, one of the two kinds that can count as a spec write, and all share
  // one instant. A failed ASSERT leaves only this helper, so the test body still runs on.
  void event(const std::string& id, const std::string& session_id, const std::string& summary) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session_id;
    e.kind = protocol::AgentSessionEventKind::kToolCall;
    e.observed_at = "2026-03-01T10:00:05.000Z";
    e.summary = summary;
    auto r = store().import_event(e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The name does not get in the way of the namespace: look-up before `::` skips functions, so
  // `store::AgentSessionStore` still resolves inside the class.
  store::AgentSessionStore store() const { return store::AgentSessionStore(pool()); }
};

TEST_F(NextActionService, EmptyLedgerSaysNoSessions) {
  auto r = next_action_response(store(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::write(*r), R"({"statuses":[],"repositories":[],"emptyReason":"no_sessions","truncated":false})");
}

TEST_F(NextActionService, ProjectsSessionsWithTheirEventsAndRepositories) {
  session("s-a", "/w/app", "2026-03-01T10:00:00.000Z");
  session("s-b", "/w/app-two", "2026-03-01T11:00:00.000Z");
  session("s-c", "/w/lone", "2026-03-01T09:00:00.000Z");
  event("e-1", "s-a", "Wrote the spec");
  sql("INSERT INTO repositories (repository_id, repository_key, display_label) VALUES ('repo-1', 'k1', 'App')");
  sql("UPDATE agent_sessions SET repository_id = 'repo-1' WHERE id IN ('s-a', 's-b')");
  // A link to a repository row that is gone gives no repository.
  sql("PRAGMA foreign_keys = OFF; UPDATE agent_sessions SET repository_id = 'repo-gone' WHERE id = 's-c'; "
      "PRAGMA foreign_keys = ON;");

  auto r = next_action_response(store(), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->statuses.size(), 3u);
  EXPECT_EQ(r->statuses[0].label, "app-two");
  EXPECT_EQ(r->statuses[1].label, "app");
  // "Wrote the spec" is matched in lower case on a tool call, so the spec counts as written and,
  // with no review captured, the Claude review comes next.
  EXPECT_EQ(r->statuses[1].next_action, DogfoodNextAction::kRunClaudeSpecReview);
  EXPECT_EQ(r->statuses[1].event_refs, std::vector<std::string>{"e-1"});
  EXPECT_EQ(r->statuses[0].next_action, DogfoodNextAction::kWriteSpec);
  EXPECT_TRUE(r->statuses[0].event_refs.empty());
  EXPECT_FALSE(r->statuses[2].repository_id.has_value());
  // s-a and s-b share repo-1 and so one scope with two worktrees; s-c has no repository and gets a
  // scope of its own, labelled like its status.
  ASSERT_EQ(r->repositories.size(), 2u);
  EXPECT_EQ(r->repositories[0].label, "App");
  EXPECT_EQ(r->repositories[0].worktrees.size(), 2u);
  EXPECT_EQ(r->repositories[1].label, "lone");
  EXPECT_FALSE(r->empty_reason.has_value());
  EXPECT_FALSE(r->truncated);
}

// A path looks up exactly the sessions that grouping puts in its project:
// other spellings of the same path are in, a sub-folder or a longer name is
// not, and only those taken count toward the window.
TEST_F(NextActionService, ALookUpByPathTakesTheSessionsOfThatProject) {
  session("s-1", "/w/app", "2026-03-01T10:00:00.000Z");
  session("s-2", " /w/app/ ", "2026-03-01T10:00:01.000Z");
  // The no-break space and the newline are trimmed first, then both slashes, which leaves
  // "/w/app".
  session("s-3", "\u00a0/w/app//\n", "2026-03-01T10:00:02.000Z");
  session("s-4", "/w/app/sub", "2026-03-01T10:00:03.000Z");
  session("s-5", "/w/app2", "2026-03-01T10:00:04.000Z");
  session("s-6", "/w/ app", "2026-03-01T10:00:05.000Z");

  auto all = next_action_response(store(), std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  std::vector<std::string> grouped;
  for (const auto& st : all->statuses) {
    // The label is enough to pick the project: s-6 keeps its inner space and is labelled " app",
    // not "app".
    if (st.label == "app") grouped = st.session_refs;
  }
  EXPECT_EQ(grouped, (std::vector<std::string>{"s-3", "s-2", "s-1"}));

  for (const std::string path : {"/w/app", "/w/app/", "\t/w/app ", " /w/app/ "}) {
    SCOPED_TRACE(path);
    auto one = next_action_response(store(), path);
    ASSERT_TRUE(one.has_value()) << one.error().display();
    ASSERT_EQ(one->statuses.size(), 1u);
    EXPECT_EQ(one->statuses[0].session_refs, grouped);
    EXPECT_FALSE(one->truncated);
  }
  // The first two shrink to an empty path; the others are a mere prefix and a parent folder. The
  // ledger holds sessions, so the reason is not no_sessions.
  for (const std::string path : {"", " / ", "/w/ap", "/w"}) {
    SCOPED_TRACE(path);
    auto none = next_action_response(store(), path);
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_EQ(none->empty_reason, DogfoodEmptyReason::kNoMatchingScope);
  }

  // More newer sessions in sub-folders than the window holds.
  for (int i = 0; i <= static_cast<int>(kWorktreeSessionCap); ++i) {
    // The bound is inclusive, so this adds one session more than the cap, each a day newer than
    // the three wanted ones.
    session("sub-" + std::to_string(i), "/w/app/sub" + std::to_string(i), "2026-03-02T10:00:00.000Z");
  }
  auto one = next_action_response(store(), "/w/app");
  ASSERT_TRUE(one.has_value()) << one.error().display();
  ASSERT_EQ(one->statuses.size(), 1u);
  EXPECT_EQ(one->statuses[0].session_refs, grouped);
  EXPECT_FALSE(one->truncated);
}

TEST_F(NextActionService, AnUndecodableEventFailsTheWholeAnswer) {
  session("s-a", "/w/app", "2026-03-01T10:00:00.000Z");
  sql("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES ('e-bad', 's-a', "
      "'plan', '2026-03-01T10:00:01.000Z', '{}')");
  auto r = next_action_response(store(), "/w/app/");
  ASSERT_FALSE(r.has_value());
  // Only the prefix is pinned; what follows is the decoder's own message.
  EXPECT_TRUE(r.error().display().starts_with("database error: deserialize agent event: ")) << r.error().display();
}

}  // namespace
}  // namespace dadid::daemon::dogfood::service
