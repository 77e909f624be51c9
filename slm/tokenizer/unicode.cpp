// ICU lives only in this file: Oniguruma's headers define UChar as well.
#include "slm/tokenizer/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "dadid_json/utf8.hpp"

namespace qx_slm::tokenizer::unicode {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is not one.
// The table of well-formed UTF-8 byte sequences (Unicode 3.9, table 3-7).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal_subpart) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t need;
  // These bounds apply to the second byte only; later bytes take the full 0x80 to 0xBF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // E0 80 80 would be an overlong U+0000, so the second byte starts at A0, which gives U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to the surrogate U+D800, so the second byte stops at 9F, which gives
    // at most U+D7FF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *maximal_subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  // On a break, k is the number of bytes accepted so far. For E2 82 41 the loop stops at k = 2, so
  // the malformed subpart is E2 82 and 41 is left to be read as 'A'. The subpart has at least one
  // byte, which keeps to_valid_utf8 moving forward.
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need) return need;
  *maximal_subpart = k;
  return 0;
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Falls back to the input unchanged when ICU reports a failure, so callers get no signal that
// normalisation was skipped.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || n == nullptr) return std::string(s);
  icu::UnicodeString src = to_icu(s);
  // Most text is already normalised; skip the copy then.
  if (n->isNormalized(src, status) && U_SUCCESS(status)) return std::string(s);
  // A failed check leaves its error in status, and ICU calls return at once when handed a failing
  // status, so it must be cleared before normalize.
  status = U_ZERO_ERROR;
  icu::UnicodeString dst = n->normalize(src, status);
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(dst);
}

bool is_ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// The caller must ensure i < s.size(), since the lead byte is read without a check.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t sub = 1;
  std::size_t n = valid_sequence_length(s, i, &sub);
  if (n == 0) {
    // Moves one byte, not the whole subpart: E2 82 41 yields U+FFFD twice and then 'A', whereas
    // to_valid_utf8 writes a single U+FFFD for E2 82.
    i += 1;
    return kReplacement;
  }
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t cp;
  switch (n) {
    case 1: cp = byte(i); break;
    // For C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
    case 2: cp = ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F); break;
    case 3: cp = ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F); break;
    default:
      cp = ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  }
  i += n;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t sub = 1;
    std::size_t n = valid_sequence_length(s, i, &sub);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a lone bad byte grows to the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t sub = 1;
    std::size_t n = valid_sequence_length(bytes, i, &sub);
    if (n == 0) {
      dadid::json::append_utf8(out, kReplacement);
      i += sub;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t last_char_start(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over continuation bytes, three at most, as a character has no more than four bytes.
  // For 61 C3 A9 it starts at 2, finds a continuation byte and stops at 1.
  std::size_t i = s.size() - 1;
  while (i > 0 && !is_char_boundary(s, i) && s.size() - i < 4) --i;
  return i;
}

std::string nfc(std::string_view s) {
  // ASCII is unchanged by either normal form, so ICU and the UTF-16 round trip can be skipped.
  if (is_ascii_only(s)) return std::string(s);
  return normalize(s, &icu::Normalizer2::getNFCInstance);
}

std::string nfd(std::string_view s) {
  if (is_ascii_only(s)) return std::string(s);
  return normalize(s, &icu::Normalizer2::getNFDInstance);
}

std::string to_lower(std::string_view s) {
  if (is_ascii_only(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = to_icu(s);
  // The root locale keeps the result independent of the machine's settings: 'I' becomes 'i' even
  // under a Turkish locale. The byte length may change, so offsets into s don't carry over to the
  // result.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  // Catches numbers that lack the Alphabetic property, such as U+00B2 (superscript two).
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_punctuation(char32_t c) {
  // Symbol categories don't count, so ASCII '$' and '+' give false while '_' and '-' give true.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION: return true;
    default: return false;
  }
}

bool is_other(char32_t c) {
  // U+FFFD is a symbol by category, so a malformed byte decoded by next_code_point gives false
  // here.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return true;
    default: return false;
  }
}

bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk_ideograph(char32_t c) {
  // Both ends of each range are included. Kana such as U+3042 and Hangul such as U+AC00 fall
  // outside.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_word_char(char32_t c) {
  return is_alphanumeric(c) || u_charType(static_cast<UChar32>(c)) == U_CONNECTOR_PUNCTUATION;
}

std::string_view trim_start_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decoding moves a copy, so i still points at the first character that is not white space when
    // the loop breaks. Text of white space alone leaves an empty view. The result points into the
    // caller's buffer and must not outlive it.
    std::size_t next = i;
    char32_t c = next_code_point(s, next);
    if (!is_white_space(c)) break;
    i = next;
  }
  return s.substr(i);
}

}  // namespace qx_slm::tokenizer::unicode
