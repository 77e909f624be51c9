#include "daemon/base/text.hpp"

#include <cstdint>


namespace dadid::daemon {

namespace {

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

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const json::Utf8Step d = json::decode_utf8(text, start);
    if (d.length == 0 || !is_unicode_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last scalar value.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    const json::Utf8Step d = json::decode_utf8(text, b);
    if (d.length == 0 || b + d.length != end || !is_unicode_space(d.code_point)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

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
