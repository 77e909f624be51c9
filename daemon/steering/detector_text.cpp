/*
 * Cuts prompt text into words and clauses and decides by whole-word matching whether it states a
 * constraint. Text is lowered before it is matched, because the phrase and filler tables hold
 * lower-case ASCII only. constraint_clauses joins the pieces: a raw clause is trimmed and
 * normalized, loses its leading fillers to become a key, and is kept if the key still states a
 * constraint. The word and clause splitters return views, so the string they are given must
 * outlive their result.
 */
#include "daemon/steering/detector_text.hpp"

#include <array>
#include <unordered_set>

#include "dadid_json/utf8.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::steering::detectors::text {

namespace {

// Each phrase as its words.
const std::vector<std::vector<std::string_view>>& constraint_phrases() {
  // Built on the first call and kept for the life of the process. The views point into string
  // literals, so they stay valid after kPhrases goes out of scope.
  static const auto* phrases = [] {
    constexpr std::array<std::string_view, 19> kPhrases = {
        "don't", "do not", "mustn't", "shouldn't", "cannot", "can't", "won't", "never", "always", "only",
        "must",  "should", "without", "instead",   "keep",   "avoid", "limit", "so that", "until"};
    auto* out = new std::vector<std::vector<std::string_view>>();
    for (auto phrase : kPhrases) {
      std::vector<std::string_view> parts;
      std::size_t start = 0;
      for (;;) {
        const std::size_t space = phrase.find(' ', start);
        // With no space left, npos - start is still larger than the remainder, so substr takes the
        // rest: "do not" gives "do" and "not", "never" gives itself.
        parts.push_back(phrase.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
      }
      out->push_back(std::move(parts));
    }
    return out;
  }();
  return *phrases;
}

constexpr std::array<std::string_view, 8> kFillers = {"and", "but", "now", "then", "also", "plus", "again", "please"};

bool is_filler(std::string_view word) {
  for (auto f : kFillers) {
    if (word == f) return true;
  }
  return false;
}

// The clause separators: ASCII punctuation, line feed, en and em dash.
std::vector<std::string_view> raw_clauses(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t len = 0;
    switch (c) {
      case '.':
      case ',':
      case ';':
      case ':':
      case '!':
      case '?':
      case '\n':
        len = 1;
        break;
      default:
        // compare clips at the end of the text, so a dash cut short in the last bytes does not
        // match. Scanning by byte works because 0xE2 never occurs as a UTF-8 continuation byte.
        if (text.compare(i, 3, "\xE2\x80\x93") == 0 || text.compare(i, 3, "\xE2\x80\x94") == 0) len = 3;
    }
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  // The tail is added even when empty: "Keep it. Stop." gives "Keep it", " Stop" and "".
  out.push_back(text.substr(start));
  return out;
}

// Strips quotes, em dashes, hyphens and colons from both ends.
std::string_view strip_clause_marks(std::string_view s) {
  constexpr std::string_view kEmDash = "\xE2\x80\x94";
  // Repeats until a pass removes nothing, since marks can be nested in any order, as in
  // "-'text'-".
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (s.starts_with(kEmDash)) {
      s.remove_prefix(kEmDash.size());
      changed = true;
    } else if (s.front() == '"' || s.front() == '\'' || s.front() == '-' || s.front() == ':') {
      s.remove_prefix(1);
      changed = true;
    }
    if (s.ends_with(kEmDash)) {
      s.remove_suffix(kEmDash.size());
      // The front strip may have just emptied the view, and back() needs at least one byte.
      changed = true;
    } else if (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == '-' || s.back() == ':')) {
      s.remove_suffix(1);
      changed = true;
    }
  }
  return s;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // One non-ASCII byte drops the partly lowered copy and starts again from the original text
    // with the full mapping.
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lower(text);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const auto step = json::decode_utf8(text, i);
    // Malformed bytes are stepped over by their own length and count as part of a word, so they
    // never split one.
    const std::size_t len = step.length == 0 ? step.invalid : step.length;
    const bool space = step.length != 0 && unicode::is_white_space(step.code_point);
    if (space && in_word) {
      out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

bool states_constraint(std::string_view lower_text) {
  const auto ws = words(lower_text);
  for (std::size_t i = 0; i < ws.size(); ++i) {
    for (const auto& phrase : constraint_phrases()) {
      // A phrase that would run past the last word cannot match here; this also keeps ws[i + k] in
      // range.
      if (i + phrase.size() > ws.size()) continue;
      bool all = true;
      for (std::size_t k = 0; k < phrase.size() && all; ++k) all = ws[i + k] == phrase[k];
      if (all) return true;
    }
  }
  return false;
}

bool has_constraint(std::string_view text) {
  const std::string lowered = lower(text);
  if (states_constraint(lowered)) return true;
  // Here a fragment anywhere in the word is enough, so "src/app" and "main.rs," both count
  // although neither is a constraint phrase.
  for (auto w : words(lowered)) {
    if (w.find('/') != std::string_view::npos || w.find(".rs") != std::string_view::npos ||
        w.find(".ts") != std::string_view::npos || w.find(".mjs") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string normalize(std::string_view text) {
  // White space is neither cased nor case-ignorable, so lowering the whole
  // text equals lowering each word.
  const std::string lowered = lower(text);
  std::string out;
  for (auto w : words(lowered)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string quote(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  constexpr std::size_t kMax = 80;
  const std::string_view head = unicode::first_chars(trimmed, kMax);
  // head is a prefix of trimmed, so equal byte sizes mean nothing was cut and no ellipsis is due.
  if (head.size() == trimmed.size()) return std::string(trimmed);
  return std::string(head) + "\xE2\x80\xA6";
}

std::vector<ConstraintClause> constraint_clauses(std::string_view text) {
  std::vector<ConstraintClause> out;
  std::unordered_set<std::string> seen;
  for (auto raw : raw_clauses(text)) {
    // Trimmed again after the marks go, because removing a quote can expose white space that stood
    // inside it.
    const std::string_view wording =
        unicode::trim_white_space(strip_clause_marks(unicode::trim_white_space(raw)));
    // Fillers still count towards the three words: "and never push" passes and gets the key "never
    // push".
    if (words(wording).size() < 3) continue;
    const std::string normal = normalize(wording);
    std::string_view rest = normal;
    for (;;) {
      const std::size_t space = rest.find(' ');
      const std::string_view first = rest.substr(0, space);
      if (!is_filler(first)) break;
      // "please also keep it small" becomes "keep it small". If every word is a filler, rest ends
      // up empty, which is no filler, so the loop stops.
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    std::string key(rest);
    if (!states_constraint(key) || seen.contains(key)) continue;
    // Inserted as a copy before key is moved out below. The first wording of a repeated key is the
    // one kept.
    seen.insert(key);
    out.push_back({std::move(key), std::string(wording)});
  }
  return out;
}

}  // namespace dadid::daemon::steering::detectors::text
