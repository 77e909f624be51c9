/*
 * Decodes UTF-8 one scalar value at a time and builds replacement, error reporting and Unicode
 * trimming on that decoder. Callers step forward by the decoded length, and the lossy conversion
 * steps over the invalid prefix, which is at least one byte, so its loop always ends. The trim
 * functions return views into the caller's buffer, which must outlive them.
 */
#include "daemon/setup/text.hpp"

#include <cstdint>

namespace dadid::daemon::setup {

namespace {

struct Decoded {
  std::size_t len = 0;  // bytes consumed; 0 means invalid
  std::size_t bad = 0;  // on failure: length of the invalid prefix (at least 1)
  bool incomplete = false;
  // Meaningful only when len is above zero.
  std::uint32_t cp = 0;
};

// Decodes one scalar value at s[i] following the UTF-8 well-formedness table.
Decoded decode(std::string_view s, std::size_t i) {
  // The caller must keep i below s.size(); this read is unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, 0, false, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // The second byte's range is narrowed: after E0 to exclude overlong forms, after ED to exclude
    // surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    // After F0 this excludes overlong forms, and after F4 values above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, 0};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0, k, true, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The offending byte is not part of the bad prefix, so decoding resumes on it: E2 82 41 gives
    // a prefix of 2, and the letter A survives.
    if (b < l || b > h) return {0, k, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need, 0, false, cp};
}

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode(bytes, i);
    if (d.len > 0) {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += d.bad;
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode(bytes, i);
    if (d.len == 0) {
      if (d.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(d.bad) + " bytes from index " + std::to_string(i);
    }
    i += d.len;
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode(text, start);
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last scalar value.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    const Decoded d = decode(text, b);
    // The decoded value must reach exactly to the end; otherwise stray continuation bytes follow
    // it and trimming stops.
    if (d.len == 0 || b + d.len != end || !is_unicode_space(d.cp)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto a = text.find_first_not_of(kSpace);
  // Text of white space alone gives an empty view.
  if (a == std::string_view::npos) return {};
  const auto b = text.find_last_not_of(kSpace);
  return text.substr(a, b - a + 1);
}

}  // namespace dadid::daemon::setup
