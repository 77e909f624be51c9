/*
 * Decides whether a text may be shown on a card, and shortens it if so. surface_safe_text puts the
 * whole text through withheld(), a chain of tests for paths, diffs, code blocks, redaction
 * findings and encoded data, where one hit is enough. A hit replaces the entire text with
 * kWithheldMarker instead of masking a part; text without a hit is cut to the caller's byte limit.
 */
#include "daemon/surface/safe_text.hpp"

#include <algorithm>
#include <array>

#include "daemon/base/unicode.hpp"
#include "dadid_redact/scanner.hpp"

namespace dadid::daemon::surface {

namespace {

// Found anywhere in the text and case-sensitive, so "docs/usr/x" is a hit through "/usr/".
constexpr std::array<std::string_view, 12> kPathPrefixes = {"/Users/", "/home/", "/private/", "/etc/",
                                                            "/var/",   "/opt/",  "/tmp/",     "/srv/",
                                                            "/usr/",   "/root/", "/Library/", "~/"};
// Brackets, quotes and list punctuation that may wrap a path-like word.
constexpr std::string_view kWordWrappers = "()<>[]{},;\"'`";
constexpr std::size_t kMaxLines = 4;  // newlines allowed
constexpr std::size_t kSymbolCheckFrom = 40;
constexpr std::size_t kBase64Run = 40;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_absolute_path(std::string_view text) {
  return std::any_of(kPathPrefixes.begin(), kPathPrefixes.end(), [&](std::string_view p) { return contains(text, p); });
}

bool has_drive_path(std::string_view text) {
  // Written as i + 2 < size because size - 2 would wrap for texts shorter than two bytes.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (ascii_letter(text[i]) && text[i + 1] == ':' && text[i + 2] == '\\') return true;
  }
  return false;
}

bool path_like_word(std::string_view word) {
  const std::size_t first = word.find_first_not_of(kWordWrappers);
  // A word made only of wrappers, or an empty one between two spaces, ends here, so the search
  // from the back is sure to find a character.
  if (first == std::string_view::npos) return false;
  word = word.substr(first, word.find_last_not_of(kWordWrappers) - first + 1);
  if (contains(word, "../")) return true;
  // Three slashes are needed: "(/a/b/c)," is stripped to "/a/b/c" and hits, while "/a/b" does not.
  return word.front() == '/' && std::count(word.begin(), word.end(), '/') > 2;
}

bool has_path_like_word(std::string_view text) {
  bool found = false;
  std::size_t word_start = 0;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t begin, std::size_t end) {
    // The walk goes on after a hit, so this keeps a later word from overwriting found.
    if (found || !unicode::is_white_space(cp)) return;
    found = path_like_word(text.substr(word_start, begin - word_start));
    word_start = end;
  });
  // The last word has no white space after it, so the callback never tests it.
  return found || path_like_word(text.substr(word_start));
}

bool has_diff_header(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The trailing space is part of each mark: a bare "---" rule is no hit, but "--- a/x" is.
    if (line.starts_with("+++ ") || line.starts_with("--- ") || line.starts_with("@@ ")) return true;
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

bool symbol_heavy(std::string_view text) {
  if (text.size() < kSymbolCheckFrom) return false;
  const auto symbols = std::count_if(text.begin(), text.end(),
                                     [](char c) { return !ascii_letter(c) && !ascii_digit(c) && c != ' '; });
  // Integer form of "more than 30%": of 40 bytes, 12 symbols give 1200 > 1200 and pass, 13 are a
  // hit. Newlines and each byte of a non-ASCII character count as symbols.
  return 100 * static_cast<std::size_t>(symbols) > 30 * text.size();
}

bool withheld(std::string_view text) {
  return has_absolute_path(text) || has_drive_path(text) || has_path_like_word(text) || has_diff_header(text) ||
         contains(text, "```") || static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > kMaxLines ||
         symbol_heavy(text) || !redact::is_clean(text) || contains_long_base64_run(text);
}

// The longest prefix of at most `max` bytes that does not split a character.
std::string_view cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // The text is longer than max here, so text[end] is readable. Stepping back over continuation
  // bytes cuts "aé" (3 bytes) at max 2 down to "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Counts consecutive characters and starts over at any other, so a 40-digit hex digest is a hit,
// but not one broken by a hyphen.
bool contains_long_base64_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    const bool b64 = ascii_letter(c) || ascii_digit(c) || c == '+' || c == '/' || c == '=';
    run = b64 ? run + 1 : 0;
    if (run >= kBase64Run) return true;
  }
  return false;
}

std::string surface_safe_text(std::string_view text, std::size_t max_bytes) {
  // Tested before the cut, so a hit beyond max_bytes still withholds the text. The marker itself
  // is not cut.
  if (withheld(text)) return std::string(kWithheldMarker);
  return std::string(cut(text, max_bytes));
}

}  // namespace dadid::daemon::surface
