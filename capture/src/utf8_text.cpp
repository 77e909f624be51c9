/*
 * Validates UTF-8 and replaces ill-formed bytes, with one decoder behind all three public
 * functions. Each step advances by at least one byte, so the loops end on any input.
 */
#include "utf8_text.hpp"

namespace dadid::capture::detail {

namespace {

// Bytes of the well-formed prefix of the sequence at `i`: the whole sequence
// when `complete` is set, else its maximal subpart (at least one byte).
std::size_t sequence_at(std::string_view s, std::size_t i, bool& complete) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  complete = false;
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // These limits on the second byte refuse overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  // For E2 82 41 the loop stops at 41 with k at 2 of 3, so E2 82 is one incomplete piece and 41
  // starts the next character.
  complete = k == need;
  return k;
}

}  // namespace

// Precondition: i is below bytes.size(), as the first byte is read unchecked.
std::size_t char_length_at(std::string_view bytes, std::size_t i) {
  bool complete = false;
  return sequence_at(bytes, i, complete);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    i += sequence_at(bytes, i, complete);
    if (!complete) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const std::size_t n = sequence_at(bytes, i, complete);
    if (complete) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

}  // namespace dadid::capture::detail
