#include "dadid_json/white_space.hpp"

#include "dadid_json/utf8.hpp"

namespace dadid::json {

namespace {

// Length of the White_Space character that starts at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  const Utf8Step step = decode_utf8(s, i);
  return step.length != 0 && is_white_space(step.code_point) ? step.length : 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_start_white_space(text);
  std::size_t end = text.size();
  while (end > 0) {
    // A White_Space character is one to three bytes, each beginning with a
    // byte that no other character continues with, so the one that ends here
    // (if any) is found by looking back; reading forward would group the
    // bytes the same way.
    std::size_t found = 0;
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
      if (white_space_at(text.substr(0, end), end - len) == len) {
        found = len;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return text.substr(0, end);
}

}  // namespace dadid::json
