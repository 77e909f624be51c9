/*
 * Measures token overlap between a text and a memory as three ratios from 0 to 1.
 */
#include "daemon/whisper/features.hpp"

#include <algorithm>

#include "daemon/whisper/text.hpp"

namespace dadid::daemon::whisper {

FeatureVector relevance_features(std::string_view text, std::string_view memory) {
  const auto a = tokenize(text);
  const auto b = tokenize(memory);
  // Keeps the divisions below from a zero denominator.
  if (a.empty() || b.empty()) return {0.0, 0.0, 0.0};
  const auto shared = static_cast<double>(
      std::count_if(a.begin(), a.end(), [&](const std::string& token) { return b.contains(token); }));
  const auto union_size = static_cast<double>(a.size() + b.size()) - shared;
  // Sets of 4 and 3 sharing 2 have a union of 5, giving 0.4, 0.5 and about 0.67.
  return {shared / union_size, shared / static_cast<double>(a.size()), shared / static_cast<double>(b.size())};
}

}  // namespace dadid::daemon::whisper
