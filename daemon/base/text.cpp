/*
 * Gives the daemon its text forms of paths and strings. trim_ascii returns a view into the
 * caller's bytes, so those must outlive it; path_text and ascii_lower return strings of their own.
 */
#include "daemon/base/text.hpp"

#include <cstdint>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon {

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string_view trim_unicode(std::string_view text) { return unicode::trim_white_space(text); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto a = text.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const auto b = text.find_last_not_of(kSpace);
  // b is the index of the last kept byte, hence the + 1: " ab " gives a = 1, b = 2 and substr(1,
  // 2).
  return text.substr(a, b - a + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace dadid::daemon
