/*
 * Walks the bytes from left to right, one sequence at a time. The lossy conversion and the strict
 * test share a single checker, so whatever the first returns passes the second.
 */
#include "daemon/config/utf8.hpp"

#include <fmt/core.h>

namespace dadid::daemon {

namespace {

// Length of the valid UTF-8 sequence at p, or 0 when it is not one.
int sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  int len = 0;
  // Only the second byte's range depends on the lead byte: E0 and F0 raise its floor against
  // overlong forms, ED lowers its ceiling against surrogates, and F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (end - p < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  std::string out;
  out.reserve(bytes.size());
  while (p < end) {
    const int len = sequence_length(p, end);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets the scan pick up again at the very next one, so a truncated E2
      // 82 at the end gives two replacement characters, not one.
      ++p;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const int len = sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}


}  // namespace dadid::daemon
