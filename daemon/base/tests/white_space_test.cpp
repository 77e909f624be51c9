// The White_Space table against ICU's property, and the trims against the
// trim the daemon used to run on ICU (kept here as the reference): the same
// set of characters, the same cuts, whatever the bytes.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::unicode {
namespace {

// Takes the answer from ICU, so the expected values do not depend on the table under test.
bool icu_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

// Forward over the code points, invalid subparts read as U+FFFD.
std::string_view reference_trim(std::string_view text, bool both_ends) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // The text's size stands for "nothing found yet"; no character can begin there.
  std::size_t first = text.size();
  std::size_t last = 0;
  int32_t i = 0;
  while (i < length) {
    // Noted before decoding, because the macro moves i past the character.
    const auto begin = static_cast<std::size_t>(i);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (icu_white_space(static_cast<char32_t>(c))) continue;
    if (first == text.size()) first = begin;
    // Ends up just past the last character that is not white space. For " a b ", first is 1 and
    // last is 4, which leaves "a b".
    last = static_cast<std::size_t>(i);
  }
  // Nothing but white space, or no text at all: an empty view at the end.
  if (first == text.size()) return text.substr(text.size());
  return both_ends ? text.substr(first, last - first) : text.substr(first);
}

// Encodes one code point by its range: U+2028 becomes E2 80 A8. Surrogates are not refused, but no
// caller here passes one.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Checks both trims on one text: the first cuts at both ends, the second only at the start. The
// bytes are printed on failure, as many of them are invisible.
void expect_same_cuts(std::string_view text) {
  EXPECT_EQ(trim_white_space(text), reference_trim(text, true)) << ::testing::PrintToString(std::string(text));
  EXPECT_EQ(json::trim_start_white_space(text), reference_trim(text, false))
      << ::testing::PrintToString(std::string(text));
}

std::vector<char32_t> white_space_set() {
  std::vector<char32_t> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (icu_white_space(cp)) out.push_back(cp);
  }
  return out;
}

TEST(WhiteSpace, TableIsTheUnicodeProperty) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Stops at the first difference and prints the code point in hex. The loop includes surrogates
    // and unassigned values.
    ASSERT_EQ(is_white_space(cp), icu_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Fixes the size as well, so a change in ICU's own property data is noticed.
  EXPECT_EQ(white_space_set().size(), 25u);
}

TEST(WhiteSpace, EveryWhiteSpaceCharacterAndItsNeighboursAtEitherEnd) {
  std::vector<char32_t> probes = white_space_set();
  // Not White_Space, though some look or once were like it.
  for (char32_t cp :
       {U'\u200B', U'\uFEFF', U'\u180E', U'\u200C', U'\u200D', U'\u2060', U'\x08',      U'\x0E',   U'\x1F',
        U'!',      U'\x84',   U'\x86',   U'\x9F',   U'\u00A1', U'\u167F', U'\u1681',    U'\u1FFF', U'\u2027',
        U'\u202A', U'\u202E', U'\u2030', U'\u205E', U'\u2FFF', U'\u3001', U'\U0001F600'}) {
    probes.push_back(cp);
  }
  for (char32_t cp : probes) {
    const std::string c = utf8(cp);
    // Places the character alone, before, after and around a letter, and doubled with inner spaces
    // that must stay. The last three put it next to broken sequences, which must stop the trim
    // without being cut themselves.
    for (const std::string& text :
         {c, c + "x", "x" + c, c + "x" + c, c + c + "a b" + c + " ", "\xff" + c, c + "\xe2\x80", c + "\xc2"}) {
      expect_same_cuts(text);
    }
  }
  // Literal results for trim_unicode, which expect_same_cuts does not call.
  EXPECT_EQ(trim_unicode("\u3000\u1680 x\u2029\u205F"), "x");
  EXPECT_EQ(trim_unicode("\u180Ex\uFEFF"), "\u180Ex\uFEFF");
  EXPECT_EQ(trim_unicode("\u200B\u0085"), "\u200B");
}

TEST(WhiteSpace, BytesThatAreNotUtf8AreNeverWhiteSpace) {
  // Mixes overlong forms, surrogates, stray continuation bytes and cut-off sequences with real
  // white space. In E2 C2 A0 the lone E2 is invalid, but C2 A0 is U+00A0 and is trimmed from the
  // end, so a backward scan must find the same boundaries as a forward one.
  for (std::string_view text :
       {"\xc2", "\xc2\x20", " \xe2\x80 ", "\xe2\x80\x20", "\xe2\xc2\xa0", "\xc0\xa0", "\xe0\x80\xa0",
        "\xf0\x80\x80\xa0", "\xed\xa0\x80 ", " \x80\x85", "\xe1\x9a", "\xe3\x80\xc2\x85", "\xf0\x9f\xc2\xa0",
        "\xf4\x90\x80\x80\xe3\x80\x80", "\xe2\x80\xe2\x80\x80"}) {
    expect_same_cuts(text);
  }
}

// Strings put together from White_Space characters, their neighbours, single
// bytes that begin or continue a sequence, and plain letters.
TEST(WhiteSpace, MixedPiecesCutAsBefore) {
  std::vector<std::string> pieces;
  for (char32_t cp : white_space_set()) pieces.push_back(utf8(cp));
  // Fragments can join up with their neighbours: E2 80 followed by 85 makes U+2005, which is white
  // space, though neither piece is on its own.
  for (std::string_view s : {"a", "\xc2", "\xe2", "\xe2\x80", "\xe3\x80", "\xe1\x9a", "\x80", "\x85", "\xa0", "\x9a",
                             "\x8a", "\xf0\x9f", "\xed", "\xff", "\u200B", "\uFEFF", "\u180E"}) {
    pieces.emplace_back(s);
  }
  // The fixed seed repeats the same texts on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(45);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  // Zero pieces is allowed, which covers the empty text.
  std::uniform_int_distribution<int> count(0, 8);
  for (int n = 0; n < 50000; ++n) {
    std::string text;
    for (int k = count(rng); k > 0; --k) text += pieces[piece(rng)];
    ASSERT_EQ(trim_white_space(text), reference_trim(text, true)) << ::testing::PrintToString(text);
    ASSERT_EQ(json::trim_start_white_space(text), reference_trim(text, false)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace dadid::daemon::unicode
