/*
 * Covers the shared steps that rules are built from, namely cutting text into words, joining hits,
 * testing paths and filling a candidate, and then the registry that holds the rules. The text
 * helpers ignore case, while rule ids in the registry do not. RepoRule is a minimal rule that
 * gives the registry something to select by repository.
 */
#include "daemon/rules/helpers.hpp"

#include <gtest/gtest.h>

#include <array>

#include "daemon/rules/registry.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

using namespace testing;

// Underscore, hyphen and punctuation all cut, while a digit stays in its word, as in "x9".
// Lower-casing reaches beyond ASCII: "ÄÖ" becomes "äö". Repeated words are kept, in text order.
TEST(RuleHelpers, TokenizeCutsAtNonLetterNumbersAndLowerCases) {
  EXPECT_EQ(tokenize_alnum("Fix: prompt-context_x9 (ÄÖ)"),
            (std::vector<std::string>{"fix", "prompt", "context", "x9", "äö"}));
  EXPECT_EQ(tokenize_alnum("a a/A.b"), (std::vector<std::string>{"a", "a", "a", "b"}));
  EXPECT_TRUE(tokenize_alnum(" -_/. ").empty());
}

// Joining makes one text of the hits, so words from neighbouring hits stand next to each other
// with a single blank between them.
TEST(RuleHelpers, FlattenJoinsHitContentsWithOneSpace) {
  const std::vector<MemoryHit> hits = {hit("a"), hit("b c")};
  EXPECT_EQ(flatten_excerpts(hits), "a b c");
  EXPECT_EQ(flatten_excerpts({}), "");
}

// A one-word needle must equal a whole word of the path, so "hooks" is found in pre-hooks.ts but
// not in hookset.ts. A needle with punctuation is looked for as written apart from case, so
// "prompt-context" misses prompt_context.ts. An empty needle matches nothing.
TEST(RuleHelpers, PathNeedlesMatchWholeWordsOrSubstrings) {
  struct Case {
    std::string path;
    std::string_view needle;
    bool expected;
  };
  const Case cases[] = {
      {"packages/Hooks/run.ts", "hooks", true},
      {"src/hookset.ts", "hooks", false},
      {"src/pre-hooks.ts", "hooks", true},
      {"src/my-prompt-context.ts", "prompt-context", true},
      {"src/MY-PROMPT-CONTEXT.ts", "Prompt-Context", true},
      {"src/prompt_context.ts", "prompt-context", false},
      {"a//b", "", false},
      {"plugins/cli/plugin.json", "plugin.json", true},
  };
  for (const auto& c : cases) {
    const std::array<std::string_view, 1> needles = {c.needle};
    // The span views the one path of the case as a list of length one, without copying it.
    EXPECT_EQ(any_path_includes_any(std::span(&c.path, 1), needles), c.expected) << c.path << " / " << c.needle;
  }
  const std::array<std::string_view, 1> needles = {"hooks"};
  EXPECT_FALSE(any_path_includes_any({}, needles));
}

// Evidence keeps the order of evidence_paths, here b.ts before a.ts, and is not sorted. The
// expected JSON also fixes the order of the fields.
TEST(RuleHelpers, BuildCandidateCopiesFieldsAndMakesFileEvidence) {
  CandidateFields f;
  f.rule_id = "r";
  f.category = "c";
  f.title = "t";
  f.reason = "why";
  f.suggestion = "s";
  f.action = "a";
  f.confidence = protocol::Confidence::kMedium;
  f.evidence_paths = {"b.ts", "a.ts"};
  const auto c = build_candidate(f);
  EXPECT_EQ(json::write(c),
            R"({"ruleId":"r","category":"c","confidence":"medium","title":"t","reason":"why","suggestion":"s",)"
            R"("action":"a","evidence":[{"kind":"file","path":"b.ts"},{"kind":"file","path":"a.ts"}]})");
  // Without paths the candidate is still built and its evidence list is empty.
  f.evidence_paths.clear();
  EXPECT_TRUE(build_candidate(f).evidence.empty());
}

// A rule that matches events of one repository.
class RepoRule final : public Rule {
 public:
  RepoRule(std::string id, std::string repo) : id_(std::move(id)), repo_(std::move(repo)) {}
  // The view points into id_, so it is valid only as long as the rule lives. The views returned by
  // the registry in the test below rest on the registry keeping its rules alive.
  std::string_view id() const override { return id_; }
  std::string_view category() const override { return "test"; }
  bool matches_event(const DadidEvent& e) const override { return e.repo == repo_; }
  std::vector<std::string> query_seeds(const DadidEvent&) const override { return {}; }
  std::optional<protocol::GuidanceCandidate> evaluate(const DadidEvent&, Hits) const override { return std::nullopt; }

 private:
  std::string id_;
  std::string repo_;
};

// Order is checked with ids registered as b, a, c, A, so neither sorting nor grouping by
// repository would pass.
TEST(RuleRegistry, KeepsOrderAndRefusesRepeatedIds) {
  RuleRegistry registry;
  ASSERT_TRUE(registry.register_rule(std::make_unique<RepoRule>("b", "app")));
  ASSERT_TRUE(registry.register_rule(std::make_unique<RepoRule>("a", "app")));
  ASSERT_TRUE(registry.register_rule(std::make_unique<RepoRule>("c", "other")));
  ASSERT_TRUE(registry.register_rule(std::make_unique<RepoRule>("A", "app")));  // ids are case-sensitive

  // The repeated id comes with another repository, which shows that the id alone decides the
  // refusal. The refused rule leaves the list as it was.
  auto dup = registry.register_rule(std::make_unique<RepoRule>("a", "other"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), DaemonError::config("duplicate rule id: a"));
  EXPECT_EQ(registry.ids(), (std::vector<std::string_view>{"b", "a", "c", "A"}));

  std::vector<std::string_view> matched;
  for (const Rule* r : registry.rules_for_event(commit("app", {}))) matched.push_back(r->id());
  // Selection drops c, whose repository differs, and keeps the registration order of the rest.
  EXPECT_EQ(matched, (std::vector<std::string_view>{"b", "a", "A"}));
  EXPECT_TRUE(registry.rules_for_event(commit("nobody", {})).empty());
}

}  // namespace
}  // namespace dadid::daemon::rules
