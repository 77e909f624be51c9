#pragma once

// Internal: the scanner's compiled patterns and its match walk, shared with
// the tests and the benchmark through this header only.

#include <re2/re2.h>

#include <cstddef>
#include <string_view>

namespace dadid::redact::detail {

// Unicode White_Space spelled out: RE2's \s is ASCII only.
inline constexpr std::string_view kWhiteSpaceClass =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Compiles `pattern` or ends the process with `failure`: the patterns are
// fixed, so a failure is a programming error. `latin1` matches bytes (the
// pattern must then be ASCII), which also lets "." cross invalid UTF-8.
const RE2* compile_or_die(std::string_view pattern, bool latin1, bool dot_nl, const char* failure);

// Calls f(start, end) for capture group `group` (0 = the whole match) of
// every non-overlapping match, left to right. The whole text stays the
// search context, so ^ and \b see what precedes the search position.
template <class F>
void each_match(const RE2& re, std::string_view text, int group, F&& f) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece sub[3];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, sub, group + 1)) return;
    const auto match_start = static_cast<std::size_t>(sub[0].data() - input.data());
    const std::size_t match_end = match_start + sub[0].size();
    if (sub[group].data() != nullptr) {
      const auto start = static_cast<std::size_t>(sub[group].data() - input.data());
      f(start, start + sub[group].size());
    }
    // None of the patterns can match empty; step over one byte if one ever does.
    pos = match_end > match_start ? match_end : match_end + 1;
  }
}

const RE2& standalone_token_pattern();

}  // namespace dadid::redact::detail
