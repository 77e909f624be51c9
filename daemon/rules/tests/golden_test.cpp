// One candidate of each built-in rule (and the review-before-merge draft)
// written through the protocol writer and compared with a golden file.

#include <gtest/gtest.h>

#include "daemon/base/read_file.hpp"
#include "daemon/rules/pack.hpp"
#include "daemon/rules/review_before_merge.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

using namespace testing;

// Trailing newlines are cut because the writer's output has none, so a golden file may end with a
// line break. A file that can't be read records a failure and yields an empty string, which lets
// the test go on to its next case.
std::string golden(const std::string& name) {
  auto text = read_file_bytes(std::string(DADID_SOURCE_DIR) + "/daemon/rules/tests/golden/" + name + ".json");
  EXPECT_TRUE(text) << name;
  if (!text) return {};
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

// The rule id does double duty: it selects the rule to build and names the golden file.
struct GoldenCase {
  std::string rule;
  DadidEvent event;
  std::vector<MemoryHit> hits;
};

// Each event is chosen to make its rule fire. The stage gate has its review flag set to false,
// which gives the high form of the nudge, and the health check has 4 unreviewed advances, one
// above its threshold of 3. Cases with no hits belong to rules that can fire from the event alone.
std::vector<GoldenCase> golden_cases() {
  auto tests = event(DadidEventKind::kTestRun, "app");
  tests.metadata = {{"exitCode", MetadataValue{std::int64_t{1}}}};
  tests.parsed_failures = {{"expected 2 got 3", "a.test.ts"}};
  return {
      {"hooks.sanitizer_review", commit("vivuzedirivu-integrations", {"src/sanitize/tags.ts"}),
       {hit("we fixed malformed nested tags")}},
      {"plugins.version_cache", commit("vivuzedirivu-integrations", {"plugins/cli/plugin.json"}),
       {hit("refresh the host cache")}},
      {"sdk.python_parity", commit("vivuzedirivu-sdk", {"src/providers/memory.ts"}), {hit("python sdk parity")}},
      {"tests.prior_failure_match", tests, {hit("the root cause was a fixture")}},
      {"walkthrough.example_suggestion", commit("tidepool", {"example.txt"}), {}},
      {"process.stage_gate", manual({{"stage", MetadataValue{std::string("plan")}},
                                     {"spec_review_observed", MetadataValue{false}}}),
       {}},
      {"process.priority_conflict", manual({{"intent", MetadataValue{std::string("migrate the billing exporter")}}}),
       {hit("Billing exporter migration is on hold this sprint", "mem_7")}},
      {"process.self_health_check", manual({{"health_check_enabled", MetadataValue{true}},
                                            {"unreviewed_advances", MetadataValue{std::int64_t{4}}}}),
       {}},
  };
}

TEST(RuleGolden, EachBuiltInRuleWritesItsCandidate) {
  const auto all = golden_cases();
  // A built-in rule added without a case here fails on the count before anything is compared.
  ASSERT_EQ(all.size(), kBuiltinRuleIds.size());
  for (const auto& c : all) {
    SCOPED_TRACE(c.rule);
    auto rule = make_builtin_rule(c.rule);
    ASSERT_NE(rule, nullptr);
    // The match is asserted separately so that a wrong event is told apart from a rule that
    // matched and then declined.
    ASSERT_TRUE(rule->matches_event(c.event));
    const auto candidate = rule->evaluate(c.event, c.hits);
    ASSERT_TRUE(candidate);
    // The comparison is by bytes, so field order and spacing of the JSON are fixed as well as the
    // values.
    EXPECT_EQ(json::write(*candidate), golden(c.rule));
  }
}

// The draft carries its own dedupe key, made of rule id, repository and event id. The event id is
// therefore set by hand: it appears in the expected key.
TEST(RuleGolden, ReviewBeforeMergeDraft) {
  auto merge = commit("app", {"src/a.ts"});
  merge.kind = DadidEventKind::kGitMerge;
  merge.id = "evt_git_9";
  const auto draft = review_before_merge_draft(merge);
  EXPECT_EQ(json::write(draft.candidate), golden("process.review_before_merge"));
  EXPECT_EQ(draft.dedupe_key, "process.review_before_merge|app|evt_git_9");
}

}  // namespace
}  // namespace dadid::daemon::rules
