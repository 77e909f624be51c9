/*
 * Walks UTF-8 text with ICU and builds counting and word splitting on that one walk, so both see
 * the same character boundaries. first_chars repeats the decoding step in its own loop because it
 * has to stop early. The functions that return views point into the caller's text, which must
 * outlive the result.
 */
#include "daemon/base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace dadid::daemon::unicode {

void for_each_code_point(std::string_view text,
                         const std::function<void(char32_t, std::size_t, std::size_t)>& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU works on int32_t offsets here, so the text must be shorter than 2^31 bytes.
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    // Advances i past the character just read, so [begin, i) is its byte range: "aé" reports (0,
    // 1) and then (1, 3).
    U8_NEXT_OR_FFFD(s, i, length, c);
    fn(static_cast<char32_t>(c), static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

bool is_alphanumeric(char32_t cp) {
  // In ASCII only letters and digits are Alphabetic or numbers.
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  const auto c = static_cast<UChar32>(cp);
  // Alphabetic covers the letters but not numbers such as "²" or "½", which the category switch
  // below adds.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string to_lower(std::string_view text) {
  // fromUTF8 replaces ill-formed subparts with U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  // Stops at n characters or the end of the text, and i rests on a character boundary either way:
  // n = 2 on "aéb" returns the first 3 bytes.
  for (std::size_t k = 0; k < n && i < length; ++k) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, i, length, c);
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

std::vector<std::string_view> split_alphanumeric(std::string_view text, std::u32string_view also_word) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for_each_code_point(text, [&](char32_t cp, std::size_t begin, std::size_t end) {
    const bool word = is_alphanumeric(cp) || also_word.find(cp) != std::u32string_view::npos;
    if (word && !in_word) {
      start = begin;
      in_word = true;
    } else if (!word && in_word) {
      // The separator's first byte is the word's end: "ab-c" closes "ab" at 2, then opens "c" at
      // 3.
      out.push_back(text.substr(start, begin - start));
      in_word = false;
    }
    (void)end;
  });
  // A word that reaches the end of the text meets no separator to close it, so it is added here.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace dadid::daemon::unicode
