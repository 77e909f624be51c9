/*
 * Runs the rules that watch repositories and test runs through one table of events, hits and
 * expected outcomes, then checks the search seeds and the parsing of test metadata in more detail.
 * Each table row builds its rule by id, so the factory is exercised along the way. The recurring
 * pattern is a gate on repository, kind and path, followed by a confidence made from a path raise
 * and the strength of the remembered text. For test runs a known failing file takes the place of
 * the path raise.
 */
#include <gtest/gtest.h>

#include <memory>

#include "daemon/rules/memory_signal_rules.hpp"
#include "daemon/rules/pack.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

using namespace testing;

constexpr const char* kIntegrations = "vivuzedirivu-integrations";
// A path that two rules treat differently. The sanitizer rule matches it but gives it no raise, so
// it needs a memory signal; the plugin rule raises it to medium with no memory at all.
constexpr const char* kHookPath = "packages/cli/src/commands/setup/hooks/install.ts";

// Builds a test run in the repository "app". Each failure is given as message first, then file,
// and either may be blank.
DadidEvent test_run(std::map<std::string, MetadataValue> metadata, std::vector<protocol::ParsedFailure> failures = {}) {
  auto e = event(DadidEventKind::kTestRun, "app");
  e.metadata = std::move(metadata);
  e.parsed_failures = std::move(failures);
  return e;
}

// One row of the table. Evidence entries are written as kind and value, such as "file:a.test.ts",
// and are compared only when a candidate is expected and returned.
struct Case {
  std::string name;
  std::string rule;
  DadidEvent event;
  std::vector<MemoryHit> hits;
  // Kept apart from the confidence because an event can match and still give no candidate.
  bool matches;
  std::string confidence;  // "none" for no candidate
  std::vector<std::string> evidence;
};

// Neighbouring rows differ in few inputs, so a failure points to the part that moved. For the hook
// path, no hits give none and the weak note "privacy notes" gives low. For src/sanitize/tags.ts,
// no hits give medium and a strong note gives high. Evidence leaves out changed files that did not
// concern the rule, such as README.md.
std::vector<Case> cases() {
  auto merge = commit(kIntegrations, {"src/sanitize/tags.ts"});
  // Same repository and path as a commit, so the row isolates the change of kind.
  merge.kind = DadidEventKind::kGitMerge;
  auto manual_hooks = commit(kIntegrations, {kHookPath});
  // The path and the hit of this row would be enough for a commit; the manual kind alone rules it
  // out.
  manual_hooks.kind = DadidEventKind::kManual;
  // Rows for the test rule also fix how its input is read. A floating exit code of 1.0 is no exit
  // code, a blank stderr excerpt gives way to stdout, and file names are trimmed. The file may
  // come from another failure than the message: with a blank first message and the file "
  // a.test.ts ", the evidence is a.test.ts although the text comes from the second failure.
  return {
      {"hook setup without raise or signal", "hooks.sanitizer_review", commit(kIntegrations, {kHookPath}), {},
       true, "none", {}},
      {"sanitize path with strong memory", "hooks.sanitizer_review",
       commit(kIntegrations, {"README.md", "src/sanitize/tags.ts"}), {hit("we fixed malformed nested tags")}, true,
       "high", {"file:src/sanitize/tags.ts"}},
      {"merge counts like a commit", "hooks.sanitizer_review", merge, {}, true, "medium",
       {"file:src/sanitize/tags.ts"}},
      {"hook setup with a privacy-only memory", "hooks.sanitizer_review", commit(kIntegrations, {kHookPath}),
       {hit("privacy notes")}, true, "low", {std::string("file:") + kHookPath}},
      {"hooks word in any segment matches", "hooks.sanitizer_review", commit(kIntegrations, {"lib/pre-hooks.ts"}),
       {hit("budget")}, true, "medium", {}},
      {"manual event never matches", "hooks.sanitizer_review", manual_hooks, {hit("malformed")}, false, "none", {}},
      {"other repository", "hooks.sanitizer_review", commit("vivuzedirivu-sdk", {"src/sanitize/a.ts"}), {}, false,
       "none", {}},
      {"plugin manifest with host cache memory", "plugins.version_cache",
       commit(kIntegrations, {"plugins/cli/plugin.json", "docs/x.md"}), {hit("remember to refresh the host cache")},
       true, "high", {"file:plugins/cli/plugin.json"}},
      {"plugin readme with a cache-only memory", "plugins.version_cache",
       commit(kIntegrations, {"plugins/readme.md"}), {hit("we cleared the cache")}, true, "low",
       {"file:plugins/readme.md"}},
      {"plugin readme without signal", "plugins.version_cache", commit(kIntegrations, {"plugins/readme.md"}),
       {hit("cached")}, true, "none", {}},
      {"hook setup counts for plugins", "plugins.version_cache", commit(kIntegrations, {kHookPath}), {}, true,
       "medium", {std::string("file:") + kHookPath}},
      {"plugin without trailing s", "plugins.version_cache", commit(kIntegrations, {"plugin/x"}), {}, false,
       "none", {}},
      {"sdk source with parity memory", "sdk.python_parity",
       commit("vivuzedirivu-sdk", {"src/providers/memory.ts", "README.md"}), {hit("Python parity follow-up")}, true,
       "high", {"file:src/providers/memory.ts"}},
      {"sdk source, weak memory, no raise", "sdk.python_parity", commit("vivuzedirivu-sdk", {"src/index.ts"}),
       {hit("port it")}, true, "low", {"file:src/index.ts"}},
      {"sdk repository name compared whole", "sdk.python_parity", commit("vivuzedirivu-sdk-extra", {"src/x.ts"}),
       {}, false, "none", {}},
      {"sdk prefix only at the start", "sdk.python_parity", commit("vivuzedirivu-sdk", {"lib/src/x.ts"}), {},
       false, "none", {}},
      {"float exit code", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{1.0}}, {"stderrExcerpt", MetadataValue{std::string("boom")}}}), {},
       false, "none", {}},
      {"stdout excerpt after blank stderr", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{std::int64_t{2}}},
                 {"stderrExcerpt", MetadataValue{std::string(" \n ")}},
                 {"stdoutExcerpt", MetadataValue{std::string("boom")}}}),
       {hit("same error as before")}, true, "medium", {}},
      {"no file and no signal", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{"assert failed", ""}}), {hit("nothing here")},
       true, "none", {}},
      {"failing file raises", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{"", " a.test.ts "}, {"expected 2", "b.test.ts"}}),
       {}, true, "medium", {"file:a.test.ts"}},
      {"failing file and root cause memory", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{"expected 2", "a.test.ts"}}),
       {hit("The Root Cause was a stale fixture")}, true, "high", {"file:a.test.ts"}},
      {"exit code zero", "tests.prior_failure_match",
       test_run({{"exitCode", MetadataValue{std::int64_t{0}}}}, {{"x", "a.ts"}}), {}, false, "none", {}},
      {"not a test run", "tests.prior_failure_match",
       [] {
         // Built by a lambda called on the spot, which lets the event be altered inside the
         // initializer. It has a failing exit code, a message and a file, all that a real test run
         // would need.
         auto e = test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{"x", "a.ts"}});
         e.kind = DadidEventKind::kGitCommit;
         return e;
       }(),
       {}, false, "none", {}},
      {"walkthrough without hits", "walkthrough.example_suggestion", commit("tidepool", {"example.txt"}), {}, true,
       "medium", {"file:example.txt"}},
      {"walkthrough with strong memory", "walkthrough.example_suggestion", commit("tidepool", {"example.txt"}),
       {hit("Because example.txt was updated and committed, edit it")}, true, "high", {"file:example.txt"}},
      {"walkthrough only at the root", "walkthrough.example_suggestion", commit("tidepool", {"docs/example.txt"}),
       {}, false, "none", {}},
  };
}

// Each row is checked in the order in which a rule is used: match first, then evaluate.
TEST(RepositoryRules, MatchConfidenceAndEvidence) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto rule = make_builtin_rule(c.rule);
    // An assertion that ends the test, because the pointer is used right after it.
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->matches_event(c.event), c.matches);
    // Called even if the row expects no match. Rows such as the one with exit code zero rely on
    // evaluate repeating the gate, as the failing file alone would raise it to medium.
    const auto candidate = rule->evaluate(c.event, c.hits);
    EXPECT_EQ(confidence_of(candidate), c.confidence);
    if (candidate) {
      EXPECT_EQ(evidence_of(*candidate), c.evidence);
      EXPECT_EQ(candidate->rule_id, c.rule);
      // Compared with the rule's own answer, so a candidate can't be filed under another category
      // than its rule.
      EXPECT_EQ(candidate->category, rule->category());
    }
  }
}

// One event from the integrations repository is passed to all four rules, also to those bound to
// another repository. The seeds come back regardless, so they depend neither on the event nor on a
// prior match. Their order is part of the check.
TEST(RepositoryRules, FixedSeedsInOrder) {
  const auto e = commit(kIntegrations, {kHookPath});
  EXPECT_EQ(HooksSanitizerReviewRule().query_seeds(e),
            (std::vector<std::string>{"hook sanitizer privacy boundary malformed tags",
                                      "sanitizePromptContext budget leakage",
                                      "analysis thinking scratchpad leak hook review"}));
  EXPECT_EQ(PluginsVersionCacheRule().query_seeds(e),
            (std::vector<std::string>{"plugin version bump installed cache refresh",
                                      "Claude Code plugin already latest stale cache",
                                      "Codex plugin manifest version hook update"}));
  EXPECT_EQ(SdkPythonParityRule().query_seeds(e),
            (std::vector<std::string>{"python sdk parity vivuzedirivu provider",
                                      "vivuzedirivu-python port source of truth",
                                      "sdk behavior requires python sdk matching change"}));
  EXPECT_EQ(WalkthroughExampleSuggestionRule().query_seeds(e),
            (std::vector<std::string>{"loop walkthrough demo initialized for tidepool",
                                      "example.txt updated and committed during walkthrough",
                                      "because example.txt was updated and committed reflect original update"}));
}

// Parsing needs an integer exit code and some text to quote; without either it gives nothing. The
// text comes from the first failure whose message is not blank, the file from the first failure
// whose file is not blank, and these may be two different failures.
TEST(TestsPriorFailureMatch, ParsesMetadata) {
  const std::string long_message(300, 'x');
  // The three failures pull the choices apart: the first has only a file, the second only a
  // message, the third both. The file is taken from the first and the message from the second.
  auto parsed = parse_test_metadata(test_run(
      {{"exitCode", MetadataValue{std::int64_t{3}}}, {"command", MetadataValue{std::string(" pnpm test ")}}},
      {{"  ", "ignored.ts"}, {"  " + long_message + "\n", "  "}, {"later", " b.ts "}}));
  ASSERT_TRUE(parsed);
  // The message is trimmed before it is cut to 200 characters. Cut first, the two leading blanks
  // would use up part of the limit and leave 198 letters.
  EXPECT_EQ(parsed->excerpt, std::string(200, 'x'));
  // Unlike message and file, the command keeps its outer blanks.
  EXPECT_EQ(parsed->command, " pnpm test ");
  EXPECT_EQ(parsed->file, "ignored.ts");  // the first non-empty file, whatever its message
  EXPECT_EQ(parsed->exit_code, 3);

  // The cut counts characters, not bytes.
  std::string umlauts;
  // The letter takes two bytes in UTF-8, so 250 of them make 500 bytes.
  for (int i = 0; i < 250; ++i) umlauts += "ä";
  parsed = parse_test_metadata(
      test_run({{"exitCode", MetadataValue{std::int64_t{1}}}, {"stderrExcerpt", MetadataValue{umlauts}}}));
  ASSERT_TRUE(parsed);
  // 200 characters of two bytes each. A cut at 200 bytes would leave only half of them, and at an
  // odd limit it would split a letter.
  EXPECT_EQ(parsed->excerpt.size(), 400u);

  // The exit code is not converted from other types: neither the text "1" nor a boolean true
  // stands for 1, even with a usable message beside it.
  EXPECT_FALSE(parse_test_metadata(test_run({{"exitCode", MetadataValue{std::string("1")}}}, {{"x", ""}})));
  EXPECT_FALSE(parse_test_metadata(test_run({{"exitCode", MetadataValue{true}}}, {{"x", ""}})));
  // A blank message with no excerpt to fall back on leaves nothing to quote, and a file name does
  // not make up for it.
  EXPECT_FALSE(parse_test_metadata(test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{" ", "a.ts"}})));
  // Exit code 0 parses; only the rule refuses it.
  EXPECT_TRUE(parse_test_metadata(test_run({{"exitCode", MetadataValue{std::int64_t{0}}}}, {{"x", ""}})));
}

// Up to three seeds come out, from specific to general: the command joined with the failure text,
// the failing file with a fixed ending, and a fixed sentence that is present in each case here.
TEST(TestsPriorFailureMatch, SeedsFromTheEvent) {
  const TestsPriorFailureMatchRule rule;
  EXPECT_EQ(rule.query_seeds(test_run({{"exitCode", MetadataValue{std::int64_t{1}}},
                                       {"command", MetadataValue{std::string("pnpm test")}}},
                                      {{"expected 2 got 3", "a.test.ts"}})),
            (std::vector<std::string>{"pnpm test expected 2 got 3", "a.test.ts prior failure root cause",
                                      "test failure similar error vivuzedirivu"}));
  // No command: the joined seed is trimmed; no file: no file seed.
  EXPECT_EQ(rule.query_seeds(test_run({{"exitCode", MetadataValue{std::int64_t{1}}}}, {{"boom", ""}})),
            (std::vector<std::string>{"boom", "test failure similar error vivuzedirivu"}));
  // Without an exit code the metadata does not parse, so only the fixed seed remains and a memory
  // search still has something to ask.
  EXPECT_EQ(rule.query_seeds(test_run({})), (std::vector<std::string>{"test failure similar error vivuzedirivu"}));
}

}  // namespace
}  // namespace dadid::daemon::rules
