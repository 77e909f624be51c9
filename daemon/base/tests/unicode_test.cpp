#include "daemon/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dadid::daemon::unicode {
namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(Unicode, AlphanumericCoversLettersAndEveryNumberCategory) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'Ä'));
  EXPECT_TRUE(is_alphanumeric(U'漢'));
  EXPECT_TRUE(is_alphanumeric(U'7'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_alphanumeric(U'\u2163'));  // Roman numeral four (Nl)
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // one half (No)
  for (char32_t c : {U'_', U'-', U'/', U'.', U' ', U'\u00A0', U'😀'}) EXPECT_FALSE(is_alphanumeric(c)) << int(c);
}

TEST(Unicode, SplitCutsAtEverythingElse) {
  EXPECT_EQ(strings(split_alphanumeric("Fix: prompt-context_x9 (ÄÖ)")),
            (std::vector<std::string>{"Fix", "prompt", "context", "x9", "ÄÖ"}));
  EXPECT_EQ(strings(split_alphanumeric("a_b c", U"_")), (std::vector<std::string>{"a_b", "c"}));
  EXPECT_TRUE(split_alphanumeric("  -- ").empty());
  // An invalid byte separates like any other non-letter and never crashes.
  EXPECT_EQ(strings(split_alphanumeric("ab\xFF" "cd")), (std::vector<std::string>{"ab", "cd"}));
}

TEST(Unicode, LowerCasingIsFullAndRootLocale) {
  EXPECT_EQ(to_lower("ÄÖ Straße"), "äö straße");
  EXPECT_EQ(to_lower("I"), "i");  // no Turkish dotless i in the root locale
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
  EXPECT_EQ(to_lower("A\xE2\x82"), "a\xEF\xBF\xBD");
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 x y\t\n\u2028"), "x y");
  EXPECT_EQ(trim_white_space(" \u200B "), "\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(Unicode, CountsAndCutsInCharacters) {
  EXPECT_EQ(count_chars("añ😀"), 3u);
  EXPECT_EQ(first_chars("añ😀b", 3), "añ😀");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // Maximal subparts: E2 82 is one invalid unit, FF another.
  EXPECT_EQ(count_chars("\xE2\x82\xFF"), 2u);
  EXPECT_EQ(first_chars("\xE2\x82\xFFz", 1), "\xE2\x82");
}

}  // namespace
}  // namespace dadid::daemon::unicode
