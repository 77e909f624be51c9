// The codified-rules block of the harness file, as pure text operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/steering/codify.hpp"

namespace dadid::daemon::codify {
namespace {

const std::string kStart = "<!-- dadid:rules:start -->\n";
const std::string kNote =
    "<!-- Rules Dadid codified from instructions you repeated. Edit or delete freely; Dadid only ever appends inside "
    "this block. -->\n";
const std::string kEnd = "<!-- dadid:rules:end -->\n";

// The caller gives whole lines, each with its own line break; without the last one the end marker
// would run on behind a rule.
std::string block(const std::string& lines) { return kStart + kNote + lines + kEnd; }

TEST(CodifyBlock, InsertRule) {
  struct Case {
    std::string name, text, rule, want;
  };
  // A rule already present is found with the spaces around its line ignored, and the text then
  // comes back byte for byte. A block counts only when an end marker follows the start marker;
  // otherwise nothing is written.
  const std::vector<Case> cases = {
      {"empty file gets the block alone", "", "use tabs", block("- use tabs\n")},
      {"no final line break: one blank line", "# Mine", "use tabs", "# Mine\n\n" + block("- use tabs\n")},
      {"final line break: one blank line", "# Mine\n", "use tabs", "# Mine\n\n" + block("- use tabs\n")},
      {"second rule before the end marker", block("- a\n"), "b", block("- a\n- b\n")},
      {"already there, spaced", block("   - a  \n"), "a", block("   - a  \n")},
      {"broken block untouched", "x\n" + kStart + "- a\n", "b", "x\n" + kStart + "- a\n"},
      {"end marker before start does not close it", kEnd + kStart + "- a\n", "b", kEnd + kStart + "- a\n"},
      {"text after the block kept", block("- a\n") + "tail\n", "b", block("- a\n- b\n") + "tail\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_rule(c.text, c.rule), c.want) << c.name;
}

TEST(CodifyBlock, RemoveRule) {
  struct Case {
    std::string name, text, rule, want;
  };
  // Lines are compared trimmed, so "  - a " goes along with "- a". Even when no rule matches, the
  // region between the markers is rebuilt line by line: CRLF there turns into LF, while the CRLF
  // after the end marker lies outside and stays.
  const std::vector<Case> cases = {
      {"every equal line goes, blank lines and notes stay", block("- a\n\n  - a \n# keep\n- b\n"), "a",
       block("\n# keep\n- b\n")},
      {"absent rule leaves our block unchanged", block("- a\n"), "z", block("- a\n")},
      {"no block", "- a\n", "a", "- a\n"},
      {"broken block", kStart + "- a\n", "a", kStart + "- a\n"},
      {"CRLF block is rewritten with LF", "<!-- dadid:rules:start -->\r\n- a\r\n<!-- dadid:rules:end -->\r\n", "z",
       "<!-- dadid:rules:start -->\n- a\n<!-- dadid:rules:end -->\r\n"},
      {"region without a final break gains one", "<!-- dadid:rules:start -->\n- a<!-- dadid:rules:end -->", "z",
       "<!-- dadid:rules:start -->\n- a\n<!-- dadid:rules:end -->"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_rule(c.text, c.rule), c.want) << c.name;
}

TEST(CodifyBlock, CodifiedRulesReadsOnlyDashSpaceLinesOfAWholeBlock) {
  // Once the outer spaces are gone, just the two characters "- " are cut off, so "-   c" gives "
  // c". "-b" has no space after the dash and "- " holds no text, so neither gives a rule.
  EXPECT_EQ(codified_rules(block("- a\n-b\n-   c\n  - d  \n- \n")),
            (std::vector<std::string>{"a", "  c", "d"}));
  EXPECT_TRUE(codified_rules("- a\n").empty());
  EXPECT_TRUE(codified_rules(kStart + "- a\n").empty());
  EXPECT_EQ(codified_rules("- out\n" + block("- in\n") + "- after\n"), (std::vector<std::string>{"in"}));
}

TEST(CodifyBlock, InsertThenRemoveRestoresTheBlock) {
  // The base already has a block, so the insert adds a single line and the removal has just that
  // line to take out.
  const std::string base = "# notes\n" + block("- a\n");
  EXPECT_EQ(remove_rule(insert_rule(base, "b"), "b"), base);
}

}  // namespace
}  // namespace dadid::daemon::codify
