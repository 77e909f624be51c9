/*
 * Reads the configured token list and decides whether a request's authorization header presents
 * one of its tokens. Configured tokens are trimmed and the header is split with the same UTF-8
 * white space decoder, so both sides agree on where a token ends. The trimming and splitting
 * helpers return views into the caller's text, which must stay alive while they are used.
 */
#include "slm/server/auth.hpp"

#include <cstdint>
#include <vector>

namespace qx_slm::server::auth {

namespace {

// Zero-width characters such as U+200B are not in the set and stay part of a token.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes; an invalid lead
// byte is one byte of no particular character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Truncated or malformed sequences also count as one byte, so callers move forward on any input,
  // and U+FFFD is not white space.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b, 1};
  // The mask keeps the lead byte's payload bits, and each following byte adds six. For E3 80 80,
  // 0xE3 & 0x0F is 3, and two shifts by six give U+3000.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

// The length of the white space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes to a possible lead byte, at most four bytes away.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;
    const auto [c, n] = decode_at(s, end - len);
    // The decoded length must reach exactly to `end`: a space followed by a stray 0x80 decodes as
    // one byte, not two, so nothing is trimmed.
    return n == len && is_white_space(c) ? len : 0;
  }
  return 0;
}

// Needs `i` below s.size(), since the decoder reads that byte at once.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto [c, n] = decode_at(s, i);
  return is_white_space(c) ? n : 0;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto w = white_space_at(s, i)) {
      i += w;
      continue;
    }
    // The byte here is known not to start white space, so each word has at least one byte, and
    // runs of white space yield no empty words.
    const std::size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) i += decode_at(s, i).second;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Folds only A to Z, independent of locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto w = white_space_at(text, 0);
    if (w == 0) break;
    text.remove_prefix(w);
  }
  while (!text.empty()) {
    const auto w = white_space_before(text, text.size());
    if (w == 0) break;
    text.remove_suffix(w);
  }
  return text;
}

TokenSet parse_api_tokens(std::string_view text) {
  TokenSet set;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing comma or for empty text; the piece is then empty
  // and dropped. "a, b,,a" yields a and b.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece =
        trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) set.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool is_authorized(const TokenSet& tokens, std::optional<std::string_view> header) {
  // This comes before the header test, so a missing header passes when no tokens are configured.
  if (tokens.empty()) return true;
  if (!header) return false;
  const auto w = words(*header);
  if (w.size() < 2 || !ascii_iequals(w[0], "bearer")) return false;
  const std::string_view presented = w[1];
  for (const auto& token : tokens) {
    if (token.size() != presented.size()) continue;
    // Differences are gathered over the full length and tested once; leaving at the first mismatch
    // would make the time depend on how many leading bytes agree.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
      diff |= static_cast<unsigned char>(token[i] ^ presented[i]);
    }
    if (diff == 0) return true;
  }
  return false;
}

}  // namespace qx_slm::server::auth
