/*
 * Tests the path from captured sessions to a suggested next step on values built in memory, with
 * no database. The small builders make sessions and events, project_of turns a list of steps into
 * one grouped project, and next_of reduces that to the wire name of the chosen action. Later tests
 * cover what is built on top: statuses per project and scopes per repository.
 */
#include "daemon/dogfood/worktree_project.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/repository_scope.hpp"
#include "daemon/dogfood/status.hpp"

namespace dadid::daemon::dogfood {
namespace {

using protocol::AgentKind;
using Kind = protocol::AgentSessionEventKind;

// The defaults put every session in one worktree, so tests that pass only an id and an agent get
// sessions that group together. Passing nullopt or a blank path brings the repo and session
// fallbacks into play.
protocol::AgentSession session(std::string id, AgentKind agent = AgentKind::kClaudeCode,
                               std::optional<std::string> worktree = "/w/app",
                               std::string started_at = "2026-03-01T10:00:00.000Z") {
  protocol::AgentSession s;
  s.id = std::move(id);
  s.agent = agent;
  s.worktree_path = std::move(worktree);
  s.started_at = std::move(started_at);
  s.redaction_policy_version = "v1";
  return s;
}

// Without a summary an event matches no phrase and shows no progress, yet it is still listed among
// a status's event refs.
protocol::AgentSessionEvent event(std::string id, std::string session_id, std::string observed_at, Kind kind,
                                  std::optional<std::string> summary) {
  protocol::AgentSessionEvent e;
  e.id = std::move(id);
  e.session_id = std::move(session_id);
  e.observed_at = std::move(observed_at);
  e.kind = kind;
  e.summary = std::move(summary);
  return e;
}

// A project of one Claude and one Codex session; `steps` are (agent, kind,
// summary) in time order, one second apart.
struct Step {
  AgentKind agent;
  Kind kind;
  std::string summary;
};
// All three sessions are passed on even when they have no events, and they share "/w/app", so
// grouping gives exactly one project. The step's index gives both the event id and the second;
// with two digits, text order equals step order below 100 steps.
WorktreeProject project_of(const std::vector<Step>& steps) {
  AgentSessionBundle claude{session("s-claude", AgentKind::kClaudeCode), {}};
  AgentSessionBundle codex{session("s-codex", AgentKind::kCodex), {}};
  AgentSessionBundle other{session("s-opencode", AgentKind::kOpencode), {}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto& b = steps[i].agent == AgentKind::kClaudeCode ? claude : steps[i].agent == AgentKind::kCodex ? codex : other;
    b.events.push_back(event(fmt::format("e{:02}", i), b.session.id, fmt::format("2026-03-01T10:00:{:02}.000Z", i),
                             steps[i].kind, steps[i].summary));
  }
  auto projects = group_by_worktree_project({claude, codex, other});
  EXPECT_EQ(projects.size(), 1u);
  return projects.front();
}

std::string next_of(const std::vector<Step>& steps) {
  return std::string(json::to_wire(derive_next_action(project_of(steps)).next));
}

constexpr auto C = AgentKind::kClaudeCode;
constexpr auto X = AgentKind::kCodex;
constexpr auto O = AgentKind::kOpencode;

// Walks the fallbacks in order: a usable worktree path, then repo and branch, then the session id.
// Spaces and trailing slashes must not change a key, or one folder would split into several
// projects.
TEST(ProjectKey, WorktreeThenRepoBranchThenSession) {
  const auto a = project_key_from_session(session("s1", C, "/w/app"));
  const auto b = project_key_from_session(session("s2", C, " /w/app/ "));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.label, "app");
  EXPECT_EQ(a.kind, ProjectKeyKind::kWorktree);
  // FNV-1a 64 of the bytes "/w/app", worked out apart from this code.
  EXPECT_EQ(a.key, "worktree:31c110fe65e18dcf");
  // FNV-1a 64 of "a", written as 16 hex digits.
  EXPECT_EQ(project_key_from_session(session("s", C, "a")).key, "worktree:af63dc4c8601ec8c");

  // An ideographic space and a slash: trimming leaves "/", stripping leaves nothing, so the path
  // is passed over and the repo decides.
  auto repo = session("s3", C, "\u3000 / ");
  repo.repo = " tool ";
  const auto r = project_key_from_session(repo);
  EXPECT_EQ(r.key, "repo_branch:tool:unknown");
  EXPECT_EQ(r.label, "tool [unknown]");
  repo.branch = "feat/x";
  // Setting the branch replaces the "unknown" that stood in for it above.
  EXPECT_EQ(project_key_from_session(repo).label, "tool [feat/x]");

  auto bare = session("s4", C, std::nullopt);
  // A blank repo counts as no repo, which leaves only the session id.
  bare.repo = "  ";
  const auto s = project_key_from_session(bare);
  EXPECT_EQ(s.key, "session:s4");
  EXPECT_EQ(s.label, "s4");
  EXPECT_EQ(s.kind, ProjectKeyKind::kSession);
}

TEST(Grouping, ProjectsByKeyWithTheirScopeAndConfidence) {
  auto repo = session("s-r", C, std::nullopt);
  repo.repo = "tool";
  auto projects = group_by_worktree_project(
      {{session("s-b", C, "/w/app"), {}}, {repo, {}}, {session("s-a", C, "/w/app/"), {}}, {session("s-n", C, ""), {}}});
  // Projects come out in the text order of their keys, so "repo_branch:" stands before "session:"
  // and "session:" before "worktree:", whatever order the sessions came in.
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[0].key.key, "repo_branch:tool:unknown");
  EXPECT_EQ(json::to_wire(projects[0].scope_kind), "repo_fallback");
  EXPECT_EQ(json::to_wire(projects[0].confidence), "medium");
  EXPECT_EQ(projects[1].key.key, "session:s-n");
  EXPECT_EQ(json::to_wire(projects[1].scope_kind), "session_fallback");
  EXPECT_EQ(json::to_wire(projects[1].confidence), "low");
  EXPECT_TRUE(projects[2].key.key.starts_with("worktree:"));
  EXPECT_EQ(json::to_wire(projects[2].confidence), "high");
  ASSERT_EQ(projects[2].bundles.size(), 2u);
  // Bundles are ordered by session id: s-a comes first although s-b was passed before it.
  EXPECT_EQ(projects[2].bundles[0].session.id, "s-a");
}

TEST(PhraseTests, ReviewsFindingsAndIncorporations) {
  struct Case {
    const char* text;
    bool review, junior, findings, incorporated;
  };
  // Rows worth knowing: "junior-dev spec audit complete" lacks the word "review", so it is no
  // review and therefore no junior review. In "butter" the contrast word is not whole, so the
  // negation stands. "need to" in "addressed the findings, need to rerun a spec review" cancels
  // the incorporation, and the word "findings" then counts as a report.
  const Case cases[] = {
      {"spec review finished, no issues found", true, false, false, false},
      {"spec review finished, no major issues, but one missing test", true, false, true, false},
      {"codex spec review complete: found 2 issues", true, false, true, false},
      {"going to review the spec now", false, false, false, false},
      {"junior developer spec review complete", true, true, false, false},
      {"junior-dev spec audit complete", false, false, false, false},
      {"need to incorporate findings", false, false, true, false},
      {"incorporated the review notes", false, false, false, true},
      {"spec review: no issue", true, false, false, false},
      {"spec review pending", false, false, false, false},
      {"no findings; butter is missing from the review", false, false, false, false},
      {"no findings however a bug remains", false, false, true, false},
      {"missing tests, you should add them", false, false, true, false},
      {"missing a semicolon", false, false, false, false},
      {"planning to run a spec review, found nothing yet", false, false, false, false},
      {"intend to finish a spec review", false, false, false, false},
      {"addressed the findings, need to rerun a spec review", false, false, true, false},
      {"review: no concerns except a missing test", false, false, true, false},
      {"no issues: the old bug stayed fixed, but all is well", false, false, false, false},
      {"no issues, but", false, false, false, false},
      {"no issues butissue", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_spec_review(c.text), c.review);
    EXPECT_EQ(is_junior_review(c.text), c.junior);
    // Combined the way DogfoodFacts::fold does it: a text that says findings were incorporated is
    // never taken as a new report, though it often holds the word "finding".
    EXPECT_EQ(!incorporated_findings(c.text) && reports_findings(c.text), c.findings);
    EXPECT_EQ(incorporated_findings(c.text), c.incorporated);
  }
}

TEST(NextAction, WalksTheWorkflow) {
  const Step wrote{C, Kind::kToolCall, "Wrote the spec"};
  const Step claude_review{C, Kind::kAssistantMessage, "Claude spec review complete, no issues"};
  // One event sets two facts at the same time key: the Codex review and the findings.
  const Step codex_review{X, Kind::kAssistantMessage, "Codex spec review complete: found 2 issues"};
  const Step codex_clean{X, Kind::kAssistantMessage, "Codex spec review complete, no issues"};
  const Step incorporated{C, Kind::kAssistantMessage, "Incorporated the review notes"};
  const Step claude_junior{C, Kind::kAssistantMessage, "Junior developer spec review complete"};
  // "ran " marks this review as done; there is no "complete" or "finished" in it.
  const Step codex_junior{X, Kind::kAssistantMessage, "Codex ran the super junior developer spec review"};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* next;
  };
  // Each list is a timeline, one second per step, so moving a step changes what is current. A
  // step's agent comes from its session and not from the text: the opencode review that says
  // "Codex" leaves the Codex review missing. Findings are taken from any agent, which is why the
  // opencode bug report still sends the project back to incorporation.
  const Case cases[] = {
      {"no events", {}, "write_spec"},
      {"reviews without a written document", {claude_review, codex_clean}, "write_spec"},
      {"the write phrase in an assistant message is no write", {{C, Kind::kAssistantMessage, wrote.summary}}, "write_spec"},
      {"a file touch counts", {{C, Kind::kFileTouch, "spec updated"}}, "run_claude_spec_review"},
      {"a review older than the document is not current", {claude_review, wrote}, "run_claude_spec_review"},
      {"Claude reviewed", {wrote, claude_review}, "run_codex_spec_review"},
      {"Codex found issues", {wrote, claude_review, codex_review}, "incorporate_spec_findings"},
      {"findings incorporated", {wrote, claude_review, codex_review, incorporated}, "run_claude_junior_spec_review"},
      {"findings older than the document are ignored", {codex_review, wrote, claude_review, codex_clean},
       "run_claude_junior_spec_review"},
      {"a junior review is not the normal review", {wrote, claude_junior, codex_clean}, "run_claude_spec_review"},
      {"Claude's junior audit done", {wrote, claude_review, codex_clean, claude_junior}, "run_codex_junior_spec_review"},
      {"every step done", {wrote, claude_review, codex_clean, claude_junior, codex_junior}, "move_to_writing_plans"},
      {"an opencode review counts for nothing",
       {wrote, claude_review, {O, Kind::kAssistantMessage, "Codex spec review complete, no issues"}},
       "run_codex_spec_review"},
      {"an opencode finding still counts",
       {wrote, claude_review, codex_clean, {O, Kind::kAssistantMessage, "found a bug in the spec"}},
       "incorporate_spec_findings"},
      {"a new spec write needs new reviews", {wrote, claude_review, codex_clean, wrote}, "run_claude_spec_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_of(c.steps), c.next);
  }
  // The table compares only wire names; this pins the label and the reason shown to people.
  const auto choice = derive_next_action(project_of({wrote, claude_review, codex_review}));
  EXPECT_EQ(choice.label, "Incorporate spec review findings");
  EXPECT_EQ(choice.reason, "A captured spec review reported findings after the latest incorporation step.");
}

TEST(NextAction, TimelineOrderBreaksTiesBySessionThenEventId) {
  // Same instant: the Claude review (session s-a) sorts before the document write
  // (session s-b), so it is not current.
  AgentSessionBundle a{session("s-a", C), {event("e9", "s-a", "2026-03-01T10:00:00.000Z", Kind::kAssistantMessage,
                                                 "spec review complete")}};
  // The event ids run against the session ids (e1 here, e9 for the review), so comparing event ids
  // before session ids would make the review current and fail the test.
  AgentSessionBundle b{session("s-b", C), {event("e1", "s-b", "2026-03-01T10:00:00.000Z", Kind::kToolCall,
                                                 "wrote the spec")}};
  // The bundles are passed in reverse as well, to show that input order has no say in the tie.
  auto projects = group_by_worktree_project({b, a});
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(derive_next_action(projects[0]).next, DogfoodNextAction::kRunClaudeSpecReview);
}

TEST(Statuses, NewestProjectFirstWithTheNewestFiftyRefs) {
  std::vector<std::pair<protocol::AgentSession, std::vector<protocol::AgentSessionEvent>>> pairs;
  // Sixty sessions, one per minute from 09:00 to 09:59, ten more than a status lists. The newest
  // fifty are s-59 down to s-10.
  for (int i = 0; i < 60; ++i) {
    const auto id = fmt::format("s-{:02}", i);
    pairs.emplace_back(session(id, C, "/w/big", fmt::format("2026-03-01T09:{:02}:00.000Z", i)),
                       std::vector{event("e-" + id, id, fmt::format("2026-03-01T09:{:02}:30.000Z", i), Kind::kPlan,
                                         std::nullopt)});
  }
  // Starts after every session of /w/big, so its project must come first even though it is added
  // last and has no events.
  pairs.emplace_back(session("s-new", C, "/w/new", "2026-03-01T11:00:00.000Z"),
                     std::vector<protocol::AgentSessionEvent>{});
  // Only two sessions are linked. Newest first, s-20 is met before s-10, while s-59 and the others
  // without a link are passed over.
  RepositoryMap repos{{"s-10", {"repo-1", "Big Repo"}}, {"s-20", {"repo-2", "Other"}}};
  const auto statuses = personal_dogfood_status(repos, pairs);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].label, "new");
  EXPECT_TRUE(statuses[0].event_refs.empty());
  EXPECT_EQ(statuses[0].next_action, DogfoodNextAction::kWriteSpec);
  EXPECT_FALSE(statuses[0].repository_id.has_value());
  EXPECT_EQ(statuses[1].session_refs.size(), 50u);
  EXPECT_EQ(statuses[1].session_refs.front(), "s-59");
  EXPECT_EQ(statuses[1].session_refs.back(), "s-10");
  EXPECT_EQ(statuses[1].event_refs.front(), "e-s-59");
  // The newest linked session decides the repository.
  EXPECT_EQ(statuses[1].repository_id, "repo-2");
  // Pins the exact wire form: absent repository fields are written as null and an empty ref list
  // as [], and neither is left out.
  EXPECT_EQ(json::write(statuses[0]),
            R"({"label":"new","repositoryId":null,"repositoryLabel":null,"scopeKind":"local_worktree",)"
            R"("confidence":"high","nextAction":"write_spec","nextActionLabel":"Write spec",)"
            R"("reason":"No captured spec-writing activity exists for this worktree project.","sessionRefs":["s-new"],)"
            R"("eventRefs":[]})");
}

// Scopes keep the order in which their first status appears, so b joins a's scope ahead of "lone",
// although "lone" was passed before b. The first status also names the scope: "Repo One" stays and
// "Renamed" is ignored.
TEST(RepositoryScopes, WorktreesOfOneRepositoryShareAScope) {
  PersonalDogfoodStatus a{.label = "a", .repository_id = "r1", .repository_label = "Repo One"};
  PersonalDogfoodStatus lone{.label = "lone"};
  PersonalDogfoodStatus b{.label = "b", .repository_id = "r1", .repository_label = "Renamed"};
  PersonalDogfoodStatus c{.label = "c", .repository_id = "r2"};
  const auto scopes = group_by_repository({a, lone, b, c});
  ASSERT_EQ(scopes.size(), 3u);
  EXPECT_EQ(scopes[0].label, "Repo One");
  ASSERT_EQ(scopes[0].worktrees.size(), 2u);
  EXPECT_EQ(scopes[0].worktrees[1].label, "b");
  EXPECT_FALSE(scopes[1].repository_id.has_value());
  EXPECT_EQ(scopes[1].label, "lone");
  // r2 has an id but no repository label, so the scope takes the status's own label.
  EXPECT_EQ(scopes[2].label, "c");
  EXPECT_TRUE(json::write(scopes[1]).starts_with(R"({"repositoryId":null,"label":"lone","worktrees":[)"));
}

}  // namespace
}  // namespace dadid::daemon::dogfood
