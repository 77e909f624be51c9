/*
 * Follows a rule pack from TOML text on disk through parsing into the registry, and pins the
 * message for each way this can fail. Loading checks only the shape of the file; whether an id is
 * known or repeated is found out later, when the pack is registered. The tests share a fixture
 * whose registry keeps its content between calls within one test. The last test covers the
 * built-in set, which needs no file.
 */
#include "daemon/rules/pack.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

// GoogleTest makes a new fixture for each test, so the directory and the registry start fresh
// there.
class RulePack : public ::testing::Test {
 protected:
  // Each call writes to the same path, so a test holds one pack file at a time.
  std::filesystem::path write(const std::string& content) {
    const auto path = dir_ / "pack.toml";
    dadid::testing::write_file(path, content);
    return path;
  }
  // Loads the pack text and registers it into `registry_`.
  Result<void> load_and_register(const std::string& content) {
    // A load error is passed on unchanged and leaves registry_ untouched, since registration has
    // not begun.
    auto pack = RulePackFile::load_from_path(write(content));
    if (!pack) return fail(pack.error());
    return register_pack(registry_, *pack);
  }
  // If the text loads after all, this records a failure and returns an empty string, which then
  // can't equal the expected message either.
  std::string load_error(const std::string& content) {
    auto pack = RulePackFile::load_from_path(write(content));
    EXPECT_FALSE(pack) << content;
    return pack ? std::string() : pack.error().display();
  }

  dadid::testing::TempDir dir_;
  RuleRegistry registry_;
};

// Both TOML spellings of a table array, [[rules]] blocks and an inline list, must give the same
// entries. Unknown keys are ignored at the top level and within a rule.
TEST_F(RulePack, LoadsFieldsInBothArrayForms) {
  auto pack = RulePackFile::load_from_path(write(
      "id = \"team\"\nversion = 4294967295\ndescription = \"extra keys are ignored\"\n"
      "[[rules]]\nid = \"process.stage_gate\"\nnote = 1\n[[rules]]\nid = \"tests.prior_failure_match\"\n"));
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(pack->id, "team");
  // 4294967295 is 2^32 - 1, the largest value the version field accepts; the failure cases below
  // go one higher.
  EXPECT_EQ(pack->version, 4294967295u);
  EXPECT_EQ(pack->rules, (std::vector<RuleEntry>{{"process.stage_gate"}, {"tests.prior_failure_match"}}));

  pack = RulePackFile::load_from_path(write(
      "id = \"inline\"\nversion = 0\nrules = [{ id = \"sdk.python_parity\" }, { id = \"process.stage_gate\" }]\n"));
  ASSERT_TRUE(pack) << pack.error().display();
  EXPECT_EQ(pack->rules, (std::vector<RuleEntry>{{"sdk.python_parity"}, {"process.stage_gate"}}));
}

// The order here is the pack's own, not that of the built-in list.
TEST_F(RulePack, RegistersInPackOrder) {
  ASSERT_TRUE(load_and_register("id = \"p\"\nversion = 1\n[[rules]]\nid = \"process.stage_gate\"\n"
                                "[[rules]]\nid = \"tests.prior_failure_match\"\n"));
  EXPECT_EQ(registry_.ids(), (std::vector<std::string_view>{"process.stage_gate", "tests.prior_failure_match"}));
}

// An empty list is valid and differs from a missing rules key, which is an error. The event would
// match the stage gate rule if that were registered.
TEST_F(RulePack, EmptyPackGivesEmptyRegistry) {
  ASSERT_TRUE(load_and_register("id = \"p\"\nversion = 1\nrules = []\n"));
  EXPECT_EQ(registry_.size(), 0u);
  auto e = testing::manual({{"stage", protocol::MetadataValue{std::string("plan")}}});
  EXPECT_TRUE(registry_.rules_for_event(e).empty());
}

// Entries are registered one by one with no rollback: the first bad one stops the run, those
// before it stay and those after it are not reached. A caller that sees an error therefore holds a
// partly filled registry.
TEST_F(RulePack, RepeatedAndUnknownIdsFailAfterEarlierEntries) {
  auto r = load_and_register("id = \"p\"\nversion = 1\nrules = [{ id = \"sdk.python_parity\" }, "
                             "{ id = \"process.stage_gate\" }, { id = \"sdk.python_parity\" }]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config error: duplicate rule id: sdk.python_parity");
  EXPECT_EQ(registry_.ids(), (std::vector<std::string_view>{"sdk.python_parity", "process.stage_gate"}));

  // The registry must be emptied first. It still holds process.stage_gate, so the second pack
  // would otherwise stop at its first entry as a duplicate and never reach the unknown id.
  RuleRegistry fresh;
  registry_ = std::move(fresh);
  r = load_and_register("id = \"p\"\nversion = 1\nrules = [{ id = \"process.stage_gate\" }, "
                        "{ id = \"Hooks.Sanitizer_Review\" }, { id = \"sdk.python_parity\" }]\n");
  ASSERT_FALSE(r);
  // Ids are compared with case, so a built-in id in other capitals is unknown.
  EXPECT_EQ(r.error().display(), "config error: unknown rule id in pack: Hooks.Sanitizer_Review");
  EXPECT_EQ(registry_.ids(), (std::vector<std::string_view>{"process.stage_gate"}));
}

// Messages carry a position when there is a value or table to point at, counted from 1. In
// "version = -1" the value follows ten characters, hence column 11. A key missing from the top
// level has no place in the text, so that message ends without one; a key missing from a rule
// points at the [[rules]] line.
TEST_F(RulePack, ShapeErrorsNameTheirCause) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"id = \"p\"\nversion = -1\nrules = []\n",
       "config error: parse rule pack TOML: invalid value for `version`: integer `-1`, expected u32 at line 2 column 11"},
      {"id = \"p\"\nversion = 4294967296\nrules = []\n",
       "config error: parse rule pack TOML: invalid value for `version`: integer `4294967296`, expected u32 at line 2 "
       "column 11"},
      {"id = \"p\"\nversion = 1.0\nrules = []\n",
       "config error: parse rule pack TOML: invalid type for `version`: floating point `1`, expected u32 (an integer) "
       "at line 2 column 11"},
      {"version = 1\nrules = []\n", "config error: parse rule pack TOML: missing field `id`"},
      {"id = \"p\"\nrules = []\n", "config error: parse rule pack TOML: missing field `version`"},
      {"id = \"p\"\nversion = 1\n", "config error: parse rule pack TOML: missing field `rules`"},
      {"id = 7\nversion = 1\nrules = []\n",
       "config error: parse rule pack TOML: invalid type for `id`: integer `7`, expected a string at line 1 column 6"},
      {"id = \"p\"\nversion = 1\nrules = [\"process.stage_gate\"]\n",
       "config error: parse rule pack TOML: invalid type for `rules[0]`: string \"process.stage_gate\", expected a "
       "table at line 3 column 10"},
      {"id = \"p\"\nversion = 1\n[[rules]]\nname = \"x\"\n",
       "config error: parse rule pack TOML: missing field `id` in `rules[0]` at line 3 column 1"},
      {"id = \"p\"\nid = \"q\"\nversion = 1\nrules = []\n",
       "config error: parse rule pack TOML: Error while parsing key-value pair: cannot redefine existing string 'id' "
       "at line 2 column 6"},
      {"id = \"p\"\nversion = \n",
       "config error: parse rule pack TOML: Error while parsing key-value pair: expected value, saw '\\n' at line 2 "
       "column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// Failures to read are kept apart from failures to parse by the "io error" prefix. The message for
// an absent file names its path, the one for bad encoding does not.
TEST_F(RulePack, UnreadableFileIsAnIoError) {
  auto missing = RulePackFile::load_from_path(dir_ / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io error: " + (dir_ / "absent.toml").string() + ": No such file or directory");
  // The byte 0xFF can't occur in UTF-8, so the text is refused before TOML parsing.
  EXPECT_EQ(load_error(std::string("id = \"\xFF\"\nversion = 1\nrules = []\n")),
            "io error: stream did not contain valid UTF-8");
}

// Registration follows kBuiltinRuleIds, and each id in that list must build a rule that reports
// the same id. A mismatch would let a rule be asked for by one name and reported under another.
TEST(BuiltinRules, DefaultOrder) {
  RuleRegistry registry;
  ASSERT_TRUE(register_builtin_rules(registry));
  EXPECT_EQ(registry.ids(), std::vector<std::string_view>(kBuiltinRuleIds.begin(), kBuiltinRuleIds.end()));
  for (std::string_view id : kBuiltinRuleIds) EXPECT_EQ(make_builtin_rule(id)->id(), id);
  // The trailing blank is not trimmed, so the lookup finds nothing and returns null.
  EXPECT_EQ(make_builtin_rule("hooks.sanitizer_review "), nullptr);
}

}  // namespace
}  // namespace dadid::daemon::rules
