// The next action and the surface cards over real HTTP on the built `serve`:
// sessions and events posted through the capture intake, repositories
// linked from real Git worktrees, guidance rows stored in the daemon's
// ledger. The missing-store answers run on an in-process server whose state
// the test assembles.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_testing/eventually.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/http/tests/intake_fixture.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/surface/envelope.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

// Fills a ledger through the capture intake and a second connection pool, then reads it back over
// two GET routes: one judges the next action per worktree, the other turns those judgements and
// the guidance rows into cards. Order between sessions mostly comes from the timestamps built
// here, one minute apart from 08:00, so index 75 gives 09:15 and a higher index is newer. Expected
// lists below therefore run from the highest index down. One test also asks the command line tool
// server for the same judgement, and a last fixture drops tables under a running server to read
// the error answers.
std::string started(int i) { return fmt::format("2026-03-01T{:02}:{:02}:00.000Z", 8 + i / 60, i % 60); }

class NextActionRoutes : public ::testing::Test {
 protected:
  // The daemon has to be up first, because the pool opens the ledger path it reports. Both then
  // work on one file, so a row written through the pool is there for the next request.
  void SetUp() override {
    daemon_.emplace(dir_.path(), "");
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
  }

  testfix::DaemonProcess& daemon() { return *daemon_; }

  // A fatal assertion inside a helper leaves the helper and not the calling test, so a refused
  // post is reported here while the test runs on with fewer sessions.
  void open_session(const std::string& id, const std::string& at,
                    const std::optional<std::filesystem::path>& worktree = std::nullopt) {
    json s = {{"id", id}, {"agent", "claude_code"}, {"startedAt", at}, {"redactionPolicyVersion", "v1"}};
    // Without a worktree the field is absent from the body, not null; such sessions come back with
    // the scope kind `session_fallback`.
    if (worktree) s["worktreePath"] = worktree->string();
    const auto r = daemon_->post("/sessions", s.dump(), "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The session id goes into both the body and the path. The `at` value decides the place in
  // `eventRefs`, which the tests expect newest first.
  void add_event(const std::string& id, const std::string& session, const std::string& kind,
                 const std::string& summary, const std::string& at) {
    const json e = {{"id", id}, {"sessionId", session}, {"kind", kind}, {"observedAt", at}, {"summary", summary}};
    const auto r = daemon_->post("/sessions/" + session + "/events", e.dump(), "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A guidance card on an event of its own.
  void add_guidance(const std::string& id, const std::string& rule_id, const std::string& created_at) {
    // The card refers to this event through `event_id`, so the event is built first and inserted
    // first. Id `g-1` gives event `ev-g-1` and key `dedupe-g-1`, which keeps cards with different
    // ids apart on both.
    protocol::DadidEvent e;
    e.id = "ev-" + id;
    e.kind = protocol::DadidEventKind::kGitCommit;
    e.occurred_at = created_at;
    e.observed_at = created_at;
    e.workspace_root = "/w";
    e.summary = "work";
    protocol::Guidance g;
    g.id = id;
    g.event_id = e.id;
    g.created_at = created_at;
    g.dedupe_key = "dedupe-" + id;
    // The rule id comes back in the card's `decisionRefs` as `rule:` plus this text, so a value
    // with a space here produces a ref outside the grammar.
    g.candidate.rule_id = rule_id;
    g.candidate.category = "test";
    g.candidate.confidence = protocol::Confidence::kMedium;
    g.candidate.title = "card " + id;
    g.candidate.reason = "because";
    g.candidate.suggestion = "look";
    g.candidate.action = "Review it";
    // Both inserts run in one transaction, and the serialized event and card are stored beside the
    // fields they were built from.
    auto r = pool_->with_transaction([&](store::Connection& tx) -> Result<void> {
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
      DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The checks are non-fatal because gtest's fatal ones need a function returning void. An answer
  // that is not JSON makes the parse throw, which gtest reports as a failure of the running test.
  json get_json(const std::string& target) {
    const auto r = daemon_->get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body);
  }

  // Members are destroyed in reverse order: the pool goes first, then the daemon, and last the
  // directory that holds their ledger. Moving this line down would change that.
  testing::TempDir dir_;
  std::optional<testfix::DaemonProcess> daemon_;
  std::optional<store::LedgerPool> pool_;
};

// The bodies are compared as text, which fixes the key order too. With no sessions the first route
// gives a reason, while the second is just an empty list.
TEST_F(NextActionRoutes, EmptyLedger) {
  const auto next = daemon().get("/dogfood/next-action");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"statuses":[],"repositories":[],"emptyReason":"no_sessions","truncated":false})");
  const auto cards = daemon().get("/surface/envelopes");
  EXPECT_EQ(cards.status, 200);
  EXPECT_EQ(cards.body, R"({"envelopes":[]})");
  EXPECT_EQ(daemon().get("/dogfood/next-action", "wrong").status, 401);
}

TEST_F(NextActionRoutes, TheNewestHundredSessionsWithoutEvents) {
  // Sessions without a worktree are not merged, so 100 of them give 100 statuses and 100
  // repositories. That is exactly the limit, hence `truncated` is still false.
  for (int i = 0; i < 100; ++i) open_session(fmt::format("s-{:03}", i), started(i));
  auto got = get_json("/dogfood/next-action");
  EXPECT_EQ(got.at("truncated"), false);
  EXPECT_FALSE(got.contains("emptyReason"));
  ASSERT_EQ(got.at("statuses").size(), 100u);
  for (const auto& s : got.at("statuses")) {
    EXPECT_EQ(s.at("nextAction"), "write_spec");
    EXPECT_EQ(s.at("eventRefs"), json::array());
    EXPECT_EQ(s.at("scopeKind"), "session_fallback");
  }
  EXPECT_EQ(got.at("repositories").size(), 100u);

  // One more session, at 09:40, exceeds the limit. The oldest, `s-000`, drops out, so the list
  // runs from `s-100` down to `s-001` and `truncated` turns true.
  open_session("s-100", started(100));
  got = get_json("/dogfood/next-action");
  EXPECT_EQ(got.at("truncated"), true);
  ASSERT_EQ(got.at("statuses").size(), 100u);
  EXPECT_EQ(got.at("statuses").front().at("sessionRefs"), json::array({"s-100"}));
  EXPECT_EQ(got.at("statuses").back().at("sessionRefs"), json::array({"s-001"}));
}

TEST_F(NextActionRoutes, RepositoriesFromGitWorktreesAndAMissingRepositoryRow) {
  const auto repo = dir_ / "app";
  testing::make_repo_with_one_commit(repo);
  const auto second = dir_ / "app-second";
  // A linked worktree is a second checkout of the same repository, so the two paths should share a
  // repository row and still be judged as separate worktrees.
  testing::git(repo, {"worktree", "add", "-q", "-b", "second", second.string()});
  const auto gone = dir_ / "gone";
  testing::make_repo_with_one_commit(gone);
  const auto plain = dir_ / "plain";
  std::filesystem::create_directories(plain);

  // Start times rise from `s-a` to `s-d`, which sets the label order expected below: gone, plain,
  // app-second, app.
  open_session("s-a", started(0), repo);
  open_session("s-b", started(1), second / "");  // a trailing slash is the same worktree
  open_session("s-b2", started(2), second);
  open_session("s-c", started(3), plain);
  open_session("s-d", started(4), gone);
  // The judgement is read from the summaries: a written spec followed by a Claude review without
  // issues leaves the Codex review as the next step for `app`.
  add_event("e-1", "s-a", "tool_call", "Wrote spec", started(0));
  add_event("e-2", "s-a", "assistant_message", "Claude spec review complete, no issues", started(1));
  // The link of s-d points to a repository row that is gone.
  store::testutil::exec(*pool_, "PRAGMA foreign_keys = OFF; DELETE FROM repositories WHERE repository_id = "
                                "(SELECT repository_id FROM agent_sessions WHERE id = 's-d'); "
                                "PRAGMA foreign_keys = ON;");
  const auto linked = store::testutil::query_texts(
      *pool_, "SELECT DISTINCT r.repository_id || '|' || r.display_label FROM agent_sessions s JOIN repositories r "
              "ON r.repository_id = s.repository_id WHERE s.id IN ('s-a', 's-b')");
  ASSERT_EQ(linked.size(), 1u) << "both worktrees link to one repository";
  // The query joins id and label with `|`. Cutting at the first one keeps a label whole even if it
  // contains that character itself.
  const std::string repo_id = linked[0].substr(0, linked[0].find('|'));
  const std::string repo_label = linked[0].substr(linked[0].find('|') + 1);

  const auto got = get_json("/dogfood/next-action");
  const auto& statuses = got.at("statuses");
  // Five sessions make four statuses, since `s-b` and `s-b2` differ just by a trailing slash and
  // fall together.
  ASSERT_EQ(statuses.size(), 4u);
  std::vector<std::string> labels;
  for (const auto& s : statuses) labels.push_back(s.at("label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"gone", "plain", "app-second", "app"}));
  // With its repository row deleted the session still gets a status: the id is null and the label
  // is the directory name.
  EXPECT_EQ(statuses[0].at("repositoryId"), nullptr);
  EXPECT_EQ(statuses[2].at("sessionRefs"), json::array({"s-b2", "s-b"}));
  EXPECT_EQ(statuses[2].at("repositoryId"), repo_id);
  EXPECT_EQ(statuses[3].at("nextAction"), "run_codex_spec_review");
  EXPECT_EQ(statuses[3].at("eventRefs"), json::array({"e-2", "e-1"}));

  const auto& scopes = got.at("repositories");
  // The four worktrees fold into three scopes, because app-second and app sit under their common
  // repository. Scopes follow the order of the statuses.
  ASSERT_EQ(scopes.size(), 3u);
  // The inner braces make a one-element array. The whole object is compared, so an extra key in
  // the scope would fail here.
  EXPECT_EQ(scopes[0], (json{{"repositoryId", nullptr}, {"label", "gone"}, {"worktrees", {statuses[0]}}}));
  EXPECT_EQ(scopes[1].at("label"), "plain");
  EXPECT_EQ(scopes[2].at("repositoryId"), repo_id);
  EXPECT_EQ(scopes[2].at("label"), repo_label);
  EXPECT_EQ(scopes[2].at("worktrees"), json::array({statuses[2], statuses[3]}));
}

TEST_F(NextActionRoutes, TenNewestProjectsThenGuidanceNewestFirst) {
  // Fourteen projects against a limit of ten: p13 down to p4 get a card and p3 to p0 do not. Three
  // guidance cards follow, which makes 13.
  for (int i = 0; i < 14; ++i) open_session(fmt::format("s-{:02}", i), started(i), "/w/p" + std::to_string(i));
  add_guidance("g-1", "rule.one", "2026-03-02T10:00:00.000Z");
  add_guidance("g-2", "rule.two", "2026-03-02T11:00:00.000Z");
  add_guidance("g-3", "rule.three", "2026-03-02T12:00:00.000Z");

  const auto got = get_json("/surface/envelopes");
  const auto& cards = got.at("envelopes");
  ASSERT_EQ(cards.size(), 13u);
  std::vector<std::string> ids;
  // A set collapses equal values, so a size of one below proves that all cards of one answer carry
  // the same generation time.
  std::set<std::string> times;
  for (const auto& c : cards) {
    ids.push_back(c.at("id"));
    times.insert(c.at("provenance").at("generatedAt").get<std::string>());
  }
  std::vector<std::string> want;
  // The number in the id is the card's position and not the session's index: `surface-dogfood-0`
  // belongs to p13.
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("surface-dogfood-{}", i));
  for (const char* g : {"surface-guidance-g-3", "surface-guidance-g-2", "surface-guidance-g-1"}) want.push_back(g);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(cards[0].at("project").at("label"), "p13");
  EXPECT_EQ(cards[9].at("project").at("label"), "p4");
  EXPECT_EQ(cards[0].at("evidence")[0].at("refs"), json::array({"session:s-13"}));
  // Index 10 is the first card after the ten projects, and so the newest guidance row, `g-3`.
  EXPECT_EQ(cards[10].at("provenance").at("decisionRefs"), json::array({"rule:rule.three"}));
  ASSERT_EQ(times.size(), 1u);
  EXPECT_TRUE(surface::valid_rfc3339_millis(*times.begin())) << *times.begin();

  // A card that breaks the ref grammar is left out; the rest is as before.
  add_guidance("g-4", "bad rule", "2026-03-02T13:00:00.000Z");
  const auto kept = get_json("/surface/envelopes");
  std::vector<std::string> kept_ids;
  // `g-4` is the newest guidance and would stand at index 10. Dropping it leaves the list equal to
  // the earlier one, with no gap or placeholder.
  for (const auto& c : kept.at("envelopes")) kept_ids.push_back(c.at("id"));
  EXPECT_EQ(kept_ids, want);
  EXPECT_TRUE(daemon().logged("surface envelopes: left out 1 card(s) whose refs break the ref grammar; "
                              "ids=[\"surface-guidance-g-4\"] first error=evidence[0].refs[2]: ref \"rule:bad rule\" "
                              "does not match the ref grammar"));
}

// A session id with a space (the intake takes any text) leaves out its
// project's card only, with one warning per request.
TEST_F(NextActionRoutes, ASessionIdOutsideTheRefGrammarLeavesOutItsCardOnly) {
  for (int i = 0; i < 3; ++i) open_session(fmt::format("s-{}", i), started(i), "/w/p" + std::to_string(i));
  protocol::AgentSession odd;
  odd.id = "bad id";
  // At 08:03 this is the newest session, so its project takes position 0 and the effect on the
  // numbering becomes visible.
  odd.started_at = started(3);
  odd.redaction_policy_version = "v1";
  odd.worktree_path = "/w/odd";
  ASSERT_TRUE(store::AgentSessionStore(*pool_).upsert_session(odd).has_value());
  add_guidance("g-1", "rule.one", "2026-03-02T10:00:00.000Z");

  // The ref grammar applies to cards alone; here the session is listed like the others, first
  // because it is newest.
  const auto next = get_json("/dogfood/next-action");
  ASSERT_EQ(next.at("statuses").size(), 4u);
  EXPECT_EQ(next.at("statuses")[0].at("sessionRefs"), json::array({"bad id"}));

  // Two identical requests, so that the log can show one warning for each of them.
  for (int request = 1; request <= 2; ++request) {
    const auto got = get_json("/surface/envelopes");
    std::vector<std::string> ids;
    for (const auto& c : got.at("envelopes")) ids.push_back(c.at("id"));
    // Ids start at 1 because positions are given out before the card with the bad ref is removed,
    // and the remaining cards keep their numbers.
    EXPECT_EQ(ids, (std::vector<std::string>{"surface-dogfood-1", "surface-dogfood-2", "surface-dogfood-3",
                                             "surface-guidance-g-1"}));
    EXPECT_EQ(got.at("envelopes")[0].at("project").at("label"), "p2");
  }
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : daemon().process().lines(testfix::DaemonProcess::Stream::kErr)) {
      if (l.find("surface envelopes: left out") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  // The log reader may lag the answers a little.
  EXPECT_TRUE(testing::eventually([&] { return warnings().size() >= 2; }, std::chrono::seconds(5)));
  const auto lines = warnings();
  // The wait ends at two or more lines. The exact count then rejects a third one, such as a
  // warning logged per store read instead of per request.
  EXPECT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("left out 1 card(s) whose refs break the ref grammar; ids=[\"surface-dogfood-0\"] first "
                     "error=evidence[0].refs[0]: ref \"session:bad id\" does not match the ref grammar"),
              std::string::npos)
        << l;
  }
}

// The route and the MCP tool (the built `mcp` on the same ledger) judge one
// worktree alike, however its sessions spelled the path: white space and a
// final "/" do not make another worktree on either side.
TEST_F(NextActionRoutes, TheToolAndTheRouteAgreeOnAWorktreeWrittenTwoWays) {
  // Unlike `open_session`, this takes the agent and passes the path text untouched, including its
  // surrounding spaces. All three sessions get the same start time.
  const auto open_agent = [&](const std::string& id, const std::string& agent, const std::string& worktree) {
    const json s = {{"id", id},          {"agent", agent},
                    {"startedAt", started(0)}, {"redactionPolicyVersion", "v1"},
                    {"worktreePath", worktree}};
    const auto r = daemon().post("/sessions", s.dump(), "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  open_agent("s-claude", "claude_code", "/w/app");
  open_agent("s-codex", "codex", " /w/app/ ");
  // A subdirectory is a different worktree, which shows that the match is on the whole path and
  // not on a prefix.
  open_agent("s-other", "codex", "/w/app/sub");
  add_event("e-1", "s-claude", "tool_call", "Wrote spec", started(1));
  add_event("e-2", "s-claude", "assistant_message", "Claude spec review complete, no issues", started(2));
  // The third review step is reached just when both sessions count as one worktree. `s-claude`
  // alone would still ask for the Codex review, as in the Git worktree test above.
  add_event("e-3", "s-codex", "assistant_message", "Codex spec review complete, no issues", started(3));

  const auto route = get_json("/dogfood/next-action");
  // Stays null if no status has this label, which the assertion after the loop turns into a
  // readable failure.
  json app;
  for (const auto& st : route.at("statuses")) {
    if (st.at("label") == "app") app = st;
  }
  ASSERT_FALSE(app.is_null()) << route.dump();
  EXPECT_EQ(app.at("nextAction"), "run_claude_junior_spec_review");
  EXPECT_EQ(app.at("sessionRefs"), json::array({"s-codex", "s-claude"}));

  // One tools/call per path spelling, each answered by the built tool server.
  const std::vector<std::string> paths = {"/w/app", "/w/app/", " /w/app/ ", "\t/w/app//\n"};
  // Id 0 is the handshake; the calls take 1 to 4, so path `i` is answered under id `i + 1`.
  std::string input = "{\"id\":0,\"method\":\"initialize\"}\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Requests are separated by line ends. `dump()` without an indent writes one line and escapes
    // the tab and newline inside the last path, so that path cannot split its request.
    input += json{{"id", i + 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "dogfood.next_action"}, {"arguments", {{"worktreePath", paths[i]}}}}}}
                 .dump() +
             "\n";
  }
  const auto mcp = testing::run_program(testing::bin_path("daziv-ivozer"),
                                        {"mcp", "--config", (dir_ / "config.toml").string()},
                                        {{"HOME", (dir_ / "home").string()}, {"NO_COLOR", "1"}}, input);
  ASSERT_EQ(mcp.exit_code, 0) << mcp.err;
  // Keyed by reply id, so the comparison does not depend on the order of the output lines.
  std::map<std::int64_t, json> replies;
  std::istringstream lines(mcp.out);
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line);
    replies[reply.at("id").get<std::int64_t>()] = reply;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(json(paths[i]).dump());
    // Checked before the lookup, since `operator[]` on a map would quietly insert a null reply for
    // a missing id.
    ASSERT_TRUE(replies.contains(static_cast<std::int64_t>(i + 1))) << mcp.out;
    // The tool's answer is JSON carried as text inside a JSON reply, hence the second parse.
    const json tool =
        json::parse(replies[static_cast<std::int64_t>(i + 1)].at("result").at("content")[0].at("text").get<std::string>());
    ASSERT_EQ(tool.at("statuses").size(), 1u) << tool.dump();
    // Naming the worktree narrows the answer to one status though the ledger holds two, and it has
    // to equal the route's status in every field.
    EXPECT_EQ(tool.at("statuses")[0], app);
  }
}

// The routes over a ledger whose tables fail under a running state.
class NextActionFailingStores : public testfix::IntakeServer {
 protected:
  void expect_failed(const std::string& target) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 500) << target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    // This is SQLite's own wording, which ties the 500 to the dropped table and not to some other
    // failure.
    EXPECT_NE(r.body.find("no such table"), std::string::npos) << target << " " << r.body;
  }
};

TEST_F(NextActionFailingStores, AFailingSessionStoreFailsBothRoutes) {
  // The server starts on complete tables, and the drop comes afterwards, so the failure appears
  // while a request is being answered.
  start(base_state());
  sql("DROP TABLE agent_sessions");
  for (const char* target : {"/dogfood/next-action", "/surface/envelopes"}) expect_failed(target);
}

TEST_F(NextActionFailingStores, AFailingGuidanceStoreFailsOnlyTheEnvelopes) {
  start(base_state());
  sql("DROP TABLE guidance");
  expect_failed("/surface/envelopes");
  // The next action does not need the guidance table, so losing it leaves this route working.
  EXPECT_EQ(get("/dogfood/next-action").status, 200);
}

}  // namespace
}  // namespace dadid::daemon::http
