#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The tokenizer's character knowledge (ICU behind it). Text is UTF-8.
namespace qx_slm::tokenizer::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at byte i and moves i past it. Input must be valid UTF-8;
// a malformed byte yields U+FFFD and moves one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);
bool is_valid_utf8(std::string_view s);
// Replaces every maximal malformed subpart with U+FFFD (the WHATWG/Unicode rule).
std::string to_valid_utf8(std::string_view bytes);
// Start of the last character (s.size() when s is empty).
std::size_t last_char_start(std::string_view s);
inline bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
// Full lower-casing in the root locale.
std::string to_lower(std::string_view s);

bool is_alphanumeric(char32_t c);  // Alphabetic, or a numeric category (Nd, Nl, No)
bool is_white_space(char32_t c);   // the White_Space property
bool is_punctuation(char32_t c);   // a P* category
bool is_other(char32_t c);         // Cc, Cf, Cs, Co or Cn
bool is_nonspacing_mark(char32_t c);
bool is_cjk_ideograph(char32_t c);
bool is_word_char(char32_t c);     // alphanumeric or a connector such as '_'

// The text without leading White_Space.
std::string_view trim_start_white_space(std::string_view s);

}  // namespace qx_slm::tokenizer::unicode
