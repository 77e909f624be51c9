#pragma once

// The one UTF-8 rule of both programs: strict well-formedness (no overlong
// forms, no surrogates, nothing above U+10FFFF), and where bytes are not
// UTF-8, one U+FFFD per maximal subpart of an ill-formed sequence, as the
// Unicode standard recommends: a lead byte with the valid continuation bytes
// that follow it is replaced as one unit, any other byte on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::json {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length = 0;   // bytes of the valid sequence; 0 when ill-formed
  std::size_t invalid = 0;  // when ill-formed: bytes of its maximal subpart (at least 1)
  bool truncated = false;   // when ill-formed: the text ended inside the sequence
  std::uint32_t code_point = 0;
};

// Decodes the sequence at s[i] (i < s.size()).
Utf8Step decode_utf8(std::string_view s, std::size_t i);

// Length of the valid sequence at s[i], or 0 when the bytes there are not one.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) { return decode_utf8(s, i).length; }

bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first ill-formed sequence in the decoder's wording: "invalid utf-8
// sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
// index I"; nothing when the text is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// A text quoted as a string literal: between double quotes, with quotes,
// backslashes, C0 and C1 control characters and DEL escaped (\n, \r, \t,
// \0, else \u{hex}). Messages and debug forms use it to show a value exactly
// as written.
std::string quote_literal(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace dadid::json
