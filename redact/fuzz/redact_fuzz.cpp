// libFuzzer target: the scanner and capture redaction take any bytes.
// Findings must be sorted, inside the text, non-empty and, for valid UTF-8,
// on character boundaries; a text without findings comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dadid_capture/redact_text.hpp"
#include "dadid_redact/scanner.hpp"
#include "fuzz_support.hpp"

namespace {

using dadid::fuzz::check;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                         : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dadid::fuzz::input_text(data, size);
  const auto findings = dadid::redact::scan(text);
  const bool utf8 = valid_utf8(text);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto& f = findings[i];
    check(f.start < f.end && f.end <= text.size());
    if (i > 0) {
      const auto& p = findings[i - 1];
      check(p.start < f.start || (p.start == f.start && p.end <= f.end));
    }
    if (utf8) check(boundary(text, f.start) && boundary(text, f.end));
  }
  const std::string redacted = dadid::redact::redact(text);
  if (findings.empty()) check(redacted == text);
  check(dadid::redact::is_clean(text) == findings.empty());
  (void)dadid::capture::redact_text(text);
  return 0;
}
