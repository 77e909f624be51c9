/*
 * Pins the text of dedupe keys, the reduction of changed paths to one directory, and the grading
 * of memory text into a confidence. The path family is one part of the key, so a change in how it
 * is cut also changes which candidates count as repeats. Signal strength and the path raise meet
 * in signal_confidence, whose six combinations are listed in full.
 */
#include "daemon/rules/dedupe.hpp"

#include <gtest/gtest.h>

#include <array>

#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {
namespace {

// The input order differs from the key order: the path family is given before the commit but
// written after it. A missing commit leaves an empty slot, hence the double bar in "main||(none)",
// while a missing last part adds neither text nor separator.
TEST(DedupeKey, JoinsPartsWithEmptyCommitKept) {
  EXPECT_EQ(build_dedupe_key({"r", "repo", "main", "(none)", std::nullopt, std::nullopt}), "r|repo|main||(none)");
  EXPECT_EQ(build_dedupe_key({"sdk.python_parity", "rid_0a1b", "main", "src/providers", "4f2e9c", std::nullopt}),
            "sdk.python_parity|rid_0a1b|main|4f2e9c|src/providers");
  EXPECT_EQ(build_dedupe_key({"process.stage_gate", "web-app", "main", "(none)", std::nullopt, "run_spec_review"}),
            "process.stage_gate|web-app|main||(none)|run_spec_review");
  EXPECT_EQ(build_dedupe_key({"process.priority_conflict", "web-app", "main", "(none)", std::nullopt,
                              "confirm_priority_conflict"}),
            "process.priority_conflict|web-app|main||(none)|confirm_priority_conflict");
  // No escaping: a separator inside a part stays.
  EXPECT_EQ(build_dedupe_key({"r", "a|b", "", "(root)", "", std::nullopt}), "r|a|b|||(root)");
}

// The key depends on its inputs alone, and the branch is one of them: the same change on two
// branches gives two keys.
TEST(DedupeKey, SameInputsSameKeyOtherBranchOtherKey) {
  const DedupeKeyInput a{"r", "rid", "main", "src", "abc", std::nullopt};
  DedupeKeyInput b = a;
  EXPECT_EQ(build_dedupe_key(a), build_dedupe_key(b));
  b.branch = "feature";
  EXPECT_NE(build_dedupe_key(a), build_dedupe_key(b));
}

// Paths are compared by whole directory segments after the last segment, the file name, is
// dropped. src/ab/x and src/a/y share only src, not the characters "src/a". No paths at all gives
// "(none)", while paths without a shared directory give "(root)". Empty segments vanish, so
// a//b/c.txt gives a/b, and in a/b/ the b counts as the file name.
TEST(PathFamily, LongestCommonDirectoryPrefix) {
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "(none)"},
      {{"src/a/x.rs", "src/a/b/y.rs"}, "src/a"},
      {{"src/a/b/y.rs", "src/a/x.rs"}, "src/a"},
      {{"src/x.rs", "docs/y.md"}, "(root)"},
      {{"README.md"}, "(root)"},
      {{"src/a/x.rs"}, "src/a"},
      {{"a//b/c.txt"}, "a/b"},
      {{"a/b/"}, "a"},
      {{"src/a/x.rs", "README.md", "src/a/y.rs"}, "(root)"},
      {{"src/ab/x", "src/a/y"}, "src"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_family(c.paths), c.expected) << ::testing::PrintToString(c.paths);
  // A leading slash makes no empty first segment.
  EXPECT_EQ(directory_segments("/x/y/z.txt"), (std::vector<std::string_view>{"x", "y"}));
  EXPECT_TRUE(directory_segments("z.txt").empty());
}

// The first list of a signal set holds weak terms, the second strong phrases. Case is ignored, but
// a term must stand as whole words: "error" is found in "An ERROR!" and not in "errors". Spacing
// inside a term counts too, so two blanks between "root" and "cause" break the match.
TEST(MemorySignals, PhrasesAreStrongTermsWeakWholeWords) {
  constexpr std::array<std::string_view, 1> kError = {"error"};
  constexpr std::array<std::string_view, 1> kRootCause = {"root cause"};
  constexpr std::array<std::string_view, 3> kMixed = {"cache", "bump:plugin-versions", "--"};
  struct Case {
    std::string_view text;
    MemorySignals signals;
    SignalStrength expected;
  };
  const Case cases[] = {
      {"The ROOT CAUSE was X", {kError, kRootCause}, SignalStrength::kStrong},
      {"errors everywhere", {kError, {}}, SignalStrength::kNone},
      {"an error", {kError, {}}, SignalStrength::kWeak},
      {"An ERROR!", {kError, {}}, SignalStrength::kWeak},
      {"", {kError, kRootCause}, SignalStrength::kNone},
      {"clear the cache", {kMixed, {}}, SignalStrength::kWeak},
      {"cached", {kMixed, {}}, SignalStrength::kNone},
      {"ran Bump:Plugin-Versions today", {kMixed, {}}, SignalStrength::kWeak},
      {"bump plugin versions", {kMixed, {}}, SignalStrength::kNone},  // multi-word terms match as written
      {"-- only", {kMixed, {}}, SignalStrength::kNone},              // a term without tokens never matches
      {"the root  cause", {kRootCause, {}}, SignalStrength::kNone},
      {"the root cause", {kRootCause, {}}, SignalStrength::kWeak},
  };
  for (const auto& c : cases) EXPECT_EQ(match_memory_signals(c.text, c.signals), c.expected) << c.text;
}

// A path raise alone is worth medium, and a weak signal adds nothing to it; only a strong one
// lifts it to high. Without the raise the signal must carry the result: none gives no candidate,
// weak gives low, strong gives medium.
TEST(MemorySignals, ConfidenceTable) {
  using protocol::Confidence;
  EXPECT_EQ(signal_confidence(true, SignalStrength::kNone), Confidence::kMedium);
  EXPECT_EQ(signal_confidence(true, SignalStrength::kWeak), Confidence::kMedium);
  EXPECT_EQ(signal_confidence(true, SignalStrength::kStrong), Confidence::kHigh);
  EXPECT_EQ(signal_confidence(false, SignalStrength::kNone), std::nullopt);
  EXPECT_EQ(signal_confidence(false, SignalStrength::kWeak), Confidence::kLow);
  EXPECT_EQ(signal_confidence(false, SignalStrength::kStrong), Confidence::kMedium);
}

}  // namespace
}  // namespace dadid::daemon::rules
