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
  return text.substr(a, b - a + 1);
}

std::string slug(std::string_view text, std::size_t max_length) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= max_length) break;
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '-') {
      // Every byte of a multi-byte character is a separator, so a run of
      // them still yields a single dash.
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace dadid::daemon
