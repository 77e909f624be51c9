// The five pause triggers, their priority, the daily budget and the pause
// the developer sees.

#include <gtest/gtest.h>

#include "dadid_json/codec.hpp"
#include "daemon/pause/triggers.hpp"
#include "pause_test_events.hpp"

namespace dadid::daemon::pause {
namespace {

using namespace testev;
using K = PauseTriggerKind;

// The id is built before claim is moved away, and that order must stay. Tests recognise a decision
// by its claim, which ends up in the pause's statement.
protocol::Decision decided(std::string claim, std::vector<std::string> entities) {
  protocol::Decision d;
  d.id = "dec_" + claim;
  d.claim = std::move(claim);
  d.status = protocol::DecisionStatus::kMerged;
  for (auto& name : entities) d.entities.push_back(protocol::DecisionEntity{protocol::EntityKind::kModule, name});
  return d;
}

// Everything a context borrows, owned here.
struct World {
  std::string session_id = "sess-1";
  std::vector<AgentSessionEvent> events;
  std::vector<protocol::Decision> decisions;
  ChangeHistory history;
  Checkpoints checkpoints;
  // The row is for the same day as today and has nothing fired, so the budget lets a pause through
  // unless a test changes one of them.
  store::NudgeBudgetRow budget{"2026-03-01", 0, {}, ""};
  std::string today = "2026-03-01";
  std::vector<K> fired;
  // Without consent the decision is assigned to the shown arm, which keeps the trial out of tests
  // that are not about it.
  bool consent = false;

  // The context refers to the fields of this World and must not outlive it. eval and decide build
  // a new one for each call, so a test may change the fields between calls, and a copied World
  // gets a context over its own fields.
  PauseContext context() const {
    return PauseContext{session_id, events, decisions, history, checkpoints, budget, today, fired, consent};
  }
  std::optional<PauseCandidate> eval(K kind) const { return triggers::evaluate(kind, context()); }
  std::optional<PauseDecision> decide() const { return decide_pause(context()); }
};

std::vector<AgentSessionEvent> unread_accepts(int n, const std::string& prefix = "f") {
  std::vector<AgentSessionEvent> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(accept({prefix + std::to_string(i) + ".rs"}, "Edit " + prefix + std::to_string(i) + ".rs:3-9"));
  }
  return out;
}

// The trigger needs four acceptances in a row whose files were not read before; three are not
// enough.
TEST(PauseTriggers, AcceptRunUnread) {
  World w;
  w.events = unread_accepts(3);
  EXPECT_FALSE(w.eval(K::kAcceptRunUnread));
  // A read of another file does not break the run.
  w.events.push_back(read({"other.rs"}));
  // The fourth acceptance names f0.rs a second time. The statement counts acceptances, so it says
  // 4, while touched_paths lists each file once and in sorted order.
  w.events.push_back(accept({"f3.rs", "f0.rs"}));
  auto c = w.eval(K::kAcceptRunUnread);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement, "4 edits accepted in a row without opening the file.");
  // The receipt points at the first file of the run, and its line range comes from that
  // acceptance's summary, "Edit f0.rs:3-9".
  EXPECT_EQ(c->receipt, (Receipt{FileReceipt{"f0.rs", 3, 9}}));
  EXPECT_EQ(c->touched_paths, (std::vector<std::string>{"f0.rs", "f1.rs", "f2.rs", "f3.rs"}));

  struct Case {
    const char* name;
    AgentSessionEvent breaker;
  };
  const Case breakers[] = {
      {"a rejection", decision(AgentDecision::kRejected, {"x.rs"})},
      {"a deferral", decision(AgentDecision::kDeferred, {"x.rs"})},
      {"a decision without verdict", decision(std::nullopt, {"x.rs"})},
      {"an acceptance without files", accept({})},
  };
  // Two acceptances come before the breaker and three after it. Together they would be five and
  // fire; with the run restarted, only three count.
  for (const auto& b : breakers) {
    World broken;
    broken.events = unread_accepts(2);
    broken.events.push_back(b.breaker);
    auto more = unread_accepts(3, "g");
    broken.events.insert(broken.events.end(), more.begin(), more.end());
    EXPECT_FALSE(broken.eval(K::kAcceptRunUnread)) << b.name;
  }

  // The fourth acceptance touches a file read earlier: the run empties.
  World read_before;
  // The read comes before the acceptance of f3.rs, so that one was not accepted unread.
  read_before.events = {read({"f3.rs"})};
  auto three = unread_accepts(3);
  read_before.events.insert(read_before.events.end(), three.begin(), three.end());
  read_before.events.push_back(accept({"f3.rs"}));
  EXPECT_FALSE(read_before.eval(K::kAcceptRunUnread));
  // Three more unread acceptances after that make a new run of 3 only.
  auto again = unread_accepts(3, "h");
  read_before.events.insert(read_before.events.end(), again.begin(), again.end());
  EXPECT_FALSE(read_before.eval(K::kAcceptRunUnread));
  // h0, h1 and h2 made a run of three, and this acceptance is the fourth. Had the emptied run kept
  // its earlier members, the check before this one would already have fired.
  read_before.events.push_back(accept({"h9.rs"}));
  EXPECT_TRUE(read_before.eval(K::kAcceptRunUnread));

  // A blank first file leaves no receipt, so no candidate.
  World blank;
  blank.events = unread_accepts(4);
  blank.events[0].files_touched = {"  "};
  EXPECT_FALSE(blank.eval(K::kAcceptRunUnread));
}

// The trigger looks for a decision's entity names inside the paths of the session's edits,
// ignoring ASCII case and the blanks around a name.
TEST(PauseTriggers, ContradictsDecision) {
  World w;
  w.events = {edit({"README.md"}, "s1"), edit({"src/Auth/Login.rs"})};
  w.events.back().summary = "Edit src/auth/login.rs:4-8";
  // "s" does occur in src/Auth/Login.rs, so it would match if one-byte names were allowed; the
  // blank name would match everything once trimmed. "  Auth " becomes "auth" and is found.
  w.decisions = {decided("One-byte entities never match", {"x", "  ", "s"}),
                 decided("Sessions are signed", {"  Auth "})};
  auto c = w.eval(K::kContradictsDecision);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement, "This touches something the team already decided: Sessions are signed");
  EXPECT_EQ(c->receipt, (Receipt{FileReceipt{"src/Auth/Login.rs", 4, 8}}));
  EXPECT_EQ(c->touched_paths, std::vector<std::string>{"src/Auth/Login.rs"});

  // The first file in event order wins, then the first decision.
  w.events.insert(w.events.begin(), edit({"docs/auth.md"}));
  w.decisions.insert(w.decisions.begin(), decided("Docs live in docs", {"docs"}));
  c = w.eval(K::kContradictsDecision);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement, "This touches something the team already decided: Docs live in docs");

  World none;
  none.events = {edit({"x/y.rs"})};
  none.decisions = {decided("one byte", {"x"})};
  EXPECT_FALSE(none.eval(K::kContradictsDecision));
  none.decisions.clear();
  EXPECT_FALSE(none.eval(K::kContradictsDecision));
}

// The first decision (then entity) whose entity the path contains, as the
// rule states it: every entity tried in order against the lowered path.
std::optional<std::string> naive_first_claim(const std::string& path, const std::vector<protocol::Decision>& ds) {
  // Only A to Z are lowered, and other bytes pass unchanged. The result does not depend on the
  // locale, and UTF-8 sequences stay intact.
  std::string lowered;
  for (const char c : path) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& d : ds) {
    for (const auto& e : d.entities) {
      std::string n;
      for (const char c : e.name) n += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // For a name of blanks only, find_first_not_of gives npos and the first erase empties the
      // string. In the second, npos + 1 wraps to 0, which is a valid position in an empty string.
      n.erase(0, n.find_first_not_of(' '));
      n.erase(n.find_last_not_of(' ') + 1);
      // Names of one byte or none are skipped. Returning at the first hit is what makes the order
      // of decisions, then of entities, decide.
      if (n.size() > 1 && lowered.find(n) != std::string::npos) return d.claim;
    }
  }
  return std::nullopt;
}

// Checks which decision wins when several entities occur in one path, first with chosen overlaps
// and then against naive_first_claim on generated input.
TEST(PauseTriggers, ContradictsDecisionPicksTheFirstEntityInOrder) {
  struct Case {
    std::string path;
    std::vector<protocol::Decision> decisions;
    std::optional<std::string> claim;
  };
  // In "xabcdx", "bc" ends one byte before "abcd" does, so a search that took the earliest hit
  // would choose "short" in both orders. In "aabab", the match that starts at the first byte fails
  // on the second, and "abab" has to be picked up from there. "abxab" contains neither "abab" nor
  // "bxb".
  const Case cases[] = {
      // Overlapping entities: order decides, not where they end in the path.
      {"xABCDx", {decided("long", {"abcd"}), decided("short", {"bc"})}, "long"},
      {"xabcdx", {decided("short", {"bc"}), decided("long", {"abcd"})}, "short"},
      {"abcd", {decided("tail", {"bcd"}), decided("head", {"abc"})}, "tail"},
      // A failed partial match must still find the entity it overlaps.
      {"aabab", {decided("ab ab", {"abab"})}, "ab ab"},
      {"src/aab", {decided("one", {"aab", "ab"}), decided("two", {"b"})}, "one"},
      {"abxab", {decided("no", {"abab", "bxb"})}, std::nullopt},
      {"Ãuth/x", {decided("utf8", {"Ãuth"})}, "utf8"},
  };
  for (const auto& c : cases) {
    World w;
    w.events = {edit({c.path})};
    w.decisions = c.decisions;
    const auto got = w.eval(K::kContradictsDecision);
    // Comparing optionals covers both mistakes at once: a candidate where none is due and a
    // candidate with the wrong claim.
    EXPECT_EQ(got ? std::optional(got->statement) : std::nullopt,
              c.claim ? std::optional("This touches something the team already decided: " + *c.claim) : std::nullopt)
        << c.path;
  }

  // Against the rule itself over many small alphabets, where overlaps abound.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform. The
    // low bits of such a generator repeat quickly, hence the shift by 16.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  const auto word = [&](std::size_t max_len) {
    std::string w;
    // Lengths run from 1 to max_len, so no empty word is made. The letters mix cases to exercise
    // the lowering, and a small alphabet makes repeats and overlaps frequent.
    const std::size_t len = 1 + next() % max_len;
    for (std::size_t i = 0; i < len; ++i) w += "abAB/"[next() % 5];
    return w;
  };
  for (int round = 0; round < 500; ++round) {
    World w;
    // The bound is drawn again at each check of the loop. The first check is true whatever is
    // drawn, and the bound is at most 4, so a round has one to four decisions; the entities below
    // work the same way, with one to three.
    for (int d = 0; d < 1 + static_cast<int>(next() % 4); ++d) {
      std::vector<std::string> entities;
      for (int e = 0; e < 1 + static_cast<int>(next() % 3); ++e) entities.push_back(word(4));
      w.decisions.push_back(decided("claim " + std::to_string(d), entities));
    }
    // Up to 12 letters, against entities of up to 4, leaves room for several matches in one path.
    // Rounds without a match occur too and compare two empty optionals.
    const std::string path = word(12);
    w.events = {edit({path})};
    const auto got = w.eval(K::kContradictsDecision);
    const auto expected = naive_first_claim(path, w.decisions);
    EXPECT_EQ(got ? std::optional(got->statement) : std::nullopt,
              expected ? std::optional("This touches something the team already decided: " + *expected)
                       : std::nullopt)
        << path;
  }
}

// The trigger fires when at least three failures come before an acceptance without a success or
// another decision between them.
TEST(PauseTriggers, PostFailureAccept) {
  World w;
  // Exit code 0 resets the count after three failed tests. Only the codes 1 and 2 follow, so the
  // acceptance comes after two failures.
  w.events = {test_result(false), test_result(false), test_result(false), command_result(0), command_result(1),
              command_result(2, "make: *** [all] Error 2"), accept({})};
  EXPECT_FALSE(w.eval(K::kPostFailureAccept));

  // The failures are "first", "second" and exit code 3. The two results of unknown outcome and the
  // edit between them neither add to the count nor reset it.
  w.events = {test_result(false, "first"), command_result(std::nullopt), test_result(std::nullopt),
              edit({"a.rs"}),              test_result(false, "second"), command_result(3, "  cargo test failed \n"),
              accept({})};
  auto c = w.eval(K::kPostFailureAccept);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement, "Accepted straight after 3 failed attempts.");
  // With no accepted file to point at, the receipt quotes the summary of the last failure,
  // trimmed.
  EXPECT_EQ(c->receipt, Receipt::prompt("cargo test failed"));
  EXPECT_TRUE(c->touched_paths.empty());

  // With files the receipt points at the accepted file.
  w.events.back() = accept({"b.rs", "a.rs"}, "Edit b.rs:1-2");
  c = w.eval(K::kPostFailureAccept);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->receipt, (Receipt{FileReceipt{"b.rs", 1, 2}}));
  EXPECT_EQ(c->touched_paths, (std::vector<std::string>{"a.rs", "b.rs"}));

  // Any other decision resets the count.
  w.events = {test_result(false), test_result(false), test_result(false), decision(AgentDecision::kDeferred),
              accept({"a.rs"})};
  EXPECT_FALSE(w.eval(K::kPostFailureAccept));
  // A blank last failure summary and no files: no receipt, no candidate.
  w.events = {test_result(false), test_result(false), test_result(false, " "), accept({})};
  EXPECT_FALSE(w.eval(K::kPostFailureAccept));
}

// A path fires when the session touched or accepted it, it has at least two revisions, it is
// consequential by its class or by wide co-change, and no checkpoint covers its area.
TEST(PauseTriggers, UnwatchedConsequence) {
  World w;
  w.events = {file_touch({"db/migrations/002.sql", "src/plain.rs", "README.md"}), accept({"infra/main.tf"}),
              edit({"src/only_edited.sql"})};
  // Most entries fail on one point. src/plain.rs has five revisions but an ordinary path,
  // infra/main.tf has only one revision, and README.md is ordinary until it gains co-changes.
  // src/only_edited.sql appears only in a tool call, which is not counted as a touch.
  w.history.revisions = {{"db/migrations/002.sql", 2}, {"src/plain.rs", 5}, {"infra/main.tf", 1},
                         {"src/only_edited.sql", 4}, {"README.md", 3}};
  auto c = w.eval(K::kUnwatchedConsequence);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement,
            "db/migrations/002.sql has been revised 2 times in version history, and this change touches it with no "
            "check of yours in db/migrations.");
  EXPECT_EQ(c->receipt, (Receipt{FileReceipt{"db/migrations/002.sql", {}, {}}}));
  EXPECT_EQ(c->touched_paths, std::vector<std::string>{"db/migrations/002.sql"});

  // A checkpoint over the area silences it; a wide co-change at the root fires.
  w.checkpoints.areas = {"db/migrations"};
  // Ten files that changed together with README.md make it consequential although its path belongs
  // to no risky class.
  w.history.co_changed["README.md"] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  c = w.eval(K::kUnwatchedConsequence);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement,
            "README.md has been revised 3 times in version history, and this change touches it with no check of yours "
            "in the repository root.");
  // The area of a file at the top of the repository is the empty string. With it covered nothing
  // is left to fire, which also confirms that src/only_edited.sql was never a candidate.
  w.checkpoints.areas.insert("");
  EXPECT_FALSE(w.eval(K::kUnwatchedConsequence));
}

// Corrections are the same when they agree after lower-casing and after runs of white space are
// reduced, so "No, use tabs" and "  no,   USE\ttabs " count together. The third one fires.
TEST(PauseTriggers, RepeatedCorrection) {
  World w;
  w.events = {prompt("No, use tabs"), prompt("please add a test"), prompt("  no,   USE\ttabs ")};
  EXPECT_FALSE(w.eval(K::kRepeatedCorrection));
  w.events.push_back(prompt("use tabs"));  // not a correction
  EXPECT_FALSE(w.eval(K::kRepeatedCorrection));
  w.events.push_back(prompt("NO, use Tabs\n"));
  auto c = w.eval(K::kRepeatedCorrection);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->statement, "You have made this same correction 3 times.");
  // The receipt quotes the latest of the repeated prompts in its own letter case, with only the
  // outer white space removed.
  EXPECT_EQ(c->receipt, Receipt::prompt("NO, use Tabs"));
  EXPECT_TRUE(c->touched_paths.empty());
}

TEST(PauseDecide, BudgetPriorityAndFiredKinds) {
  World w;
  // contradicts_decision and accept_run_unread both fire.
  w.events = unread_accepts(4, "auth_");
  w.decisions = {decided("Auth goes through the gateway", {"auth"})};
  auto d = w.decide();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->candidate.kind, K::kContradictsDecision);
  EXPECT_EQ(d->also_matched, std::vector<K>{K::kAcceptRunUnread});
  EXPECT_EQ(d->assignment, trial::Assignment::kShown);

  struct Case {
    const char* name;
    std::int64_t fired;
    std::string budget_day;
    std::vector<K> fired_kinds;
    std::optional<K> chosen;
  };
  // Taken from kTriggerPriority, so a trigger added to that list is covered here without a change.
  const std::vector<K> all(std::begin(kTriggerPriority), std::end(kTriggerPriority));
  // budget.fired is the day's count across sessions' pauses and stops everything at 3. fired_kinds
  // lists kinds to be passed over, so with the first choice already used the next match is chosen.
  const Case cases[] = {
      {"fired 2 still runs", 2, "2026-03-01", {}, K::kContradictsDecision},
      {"fired 3 stops", 3, "2026-03-01", {}, std::nullopt},
      {"another day's row stops", 0, "2026-02-28", {}, std::nullopt},
      {"a fired kind is skipped", 0, "2026-03-01", {K::kContradictsDecision}, K::kAcceptRunUnread},
      {"every kind fired", 0, "2026-03-01", all, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case changes a copy, so the events stay the same and only the budget or the fired kinds
    // can explain a different result.
    World v = w;
    v.budget.fired = c.fired;
    v.budget.local_day = c.budget_day;
    v.fired = c.fired_kinds;
    auto got = v.decide();
    ASSERT_EQ(got.has_value(), c.chosen.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->candidate.kind, *c.chosen) << c.name;
    }
  }

  // Here the budget is open but nothing matches, the other way to get no decision.
  World quiet;
  quiet.events = {prompt("hello")};
  EXPECT_FALSE(quiet.decide());
}

// Four triggers match at once. The corrections come first in the events, yet their kind is listed
// last, so also_matched follows the priority and not the order of the evidence.
TEST(PauseDecide, AlsoMatchedInPriorityOrder) {
  World w;
  w.events = {prompt("no, tabs"), prompt("no, tabs"), prompt("no, tabs"), test_result(false, "boom"),
              test_result(false, "boom"), test_result(false, "boom")};
  // The acceptances follow straight after three failures, they form an unread run of four, and the
  // first file is db/migrations/000.rs, to which the history below gives two revisions.
  auto accepts = unread_accepts(4, "db/migrations/00");
  w.events.insert(w.events.end(), accepts.begin(), accepts.end());
  w.history.revisions = {{"db/migrations/000.rs", 2}};
  auto d = w.decide();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->candidate.kind, K::kAcceptRunUnread);
  EXPECT_EQ(d->also_matched, (std::vector<K>{K::kPostFailureAccept, K::kUnwatchedConsequence, K::kRepeatedCorrection}));
}

// A withheld decision keeps its candidate but gives no pause, so nothing reaches the developer.
TEST(PauseDecide, ToPause) {
  World w;
  w.events = unread_accepts(4);
  w.consent = true;
  // The arm depends on the session id and the kind, so another id here could land in the shown arm
  // and fail the next checks.
  w.session_id = "sess-1";  // hashes into the withheld arm for this kind
  auto d = w.decide();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->assignment, trial::Assignment::kWithheld);
  EXPECT_FALSE(d->to_pause());

  // The assignment is set by hand so that the same candidate can be written out as a pause.
  d->assignment = trial::Assignment::kShown;
  const auto pause = d->to_pause();
  ASSERT_TRUE(pause);
  // The exact text is compared, so the order of the fields and their camelCase names are part of
  // the check.
  EXPECT_EQ(json::write(*pause),
            R"({"kind":"accept_run_unread","statement":"4 edits accepted in a row without opening the file.",)"
            R"("receipt":{"kind":"file","path":"f0.rs","startLine":3,"endLine":9},"continueLabel":"continue"})");
  // The parsed value lists its keys alphabetically, unlike the written text, which begins with
  // kind. The list also proves that no further field is sent.
  const auto value = json::to_value(*pause);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"continueLabel", "kind", "receipt", "statement"}));
}

}  // namespace
}  // namespace dadid::daemon::pause
