/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8 takes one step at an index and returns
 * either a positive length with the code point, or length 0 with the number of bytes to treat as
 * one bad unit. The validating, lossy and error-reporting loops all advance by that step, so they
 * agree on what is malformed. append_utf8 goes the other way, and quote_literal renders text as an
 * escaped, double-quoted literal.
 */
#include "dadid_json/utf8.hpp"

#include <fmt/format.h>

namespace dadid::json {

// Needs i < s.size(), because the lead byte is read without a check.
Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, 0, false, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  // C0 and C1 are left out since they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, 0};
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The input ends inside a sequence that was well formed so far: E2 82 at the end gives invalid
    // 2 and truncated true.
    if (i + k >= s.size()) return {0, k, true, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrower range (overlongs, surrogates, > U+10FFFF).
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so the next step starts on it: E2 82 41 drops two bytes
    // and keeps the 'A'.
    if (b < l || b > h) return {0, k, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need, 0, false, cp};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step d = decode_utf8(text, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step d = decode_utf8(bytes, i);
    if (d.length > 0) {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    } else {
      out.append(kReplacementCharacter);
      i += d.invalid;
    }
  }
  return out;
}

// Describes only the first fault, with its byte offset, and returns nullopt for well-formed or
// empty input.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step d = decode_utf8(bytes, i);
    if (d.length == 0) {
      if (d.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(d.invalid) + " bytes from index " + std::to_string(i);
    }
    i += d.length;
  }
  return std::nullopt;
}

// The caller must pass a valid scalar value, as surrogates and values above U+10FFFF are not
// filtered here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // C1 controls U+0080..U+009F are as invisible as C0 ones.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace dadid::json
