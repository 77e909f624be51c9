#include "dadid_protocol/slug.hpp"

namespace dadid::protocol {

std::string slug(std::string_view text, std::size_t max_len) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= max_len) break;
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

}  // namespace dadid::protocol
