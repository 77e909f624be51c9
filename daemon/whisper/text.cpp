/*
 * Turns text into ordered sets of distinct tokens and scores two sets by their shared part over
 * their union. The string overload tokenizes both sides and leaves the scoring to the set version.
 */
#include "daemon/whisper/text.hpp"

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::whisper {

namespace {

std::size_t intersection_size(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    // Both sets iterate in ascending order, so advancing the smaller side cannot skip a match.
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

}  // namespace

std::set<std::string> tokenize(std::string_view text) {
  std::set<std::string> out;
  for (auto& token : rules::tokenize_alnum(text)) out.insert(std::move(token));
  return out;
}

double jaccard_tokens(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t shared = intersection_size(a, b);
  // Shared tokens are counted in both sizes, so one copy comes off: sizes 3 and 4 with 2 shared
  // give 2 / 5 = 0.4.
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

double jaccard(std::string_view a, std::string_view b) { return jaccard_tokens(tokenize(a), tokenize(b)); }

}  // namespace dadid::daemon::whisper
