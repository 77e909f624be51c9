#pragma once

// The three relevance features of a context text against one memory text.

#include <array>
#include <string_view>

namespace dadid::daemon::whisper {

using FeatureVector = std::array<double, 3>;

// (Jaccard, share of the text's tokens found in the memory, share of the
// memory's tokens found in the text); all zero when either side has no token.
FeatureVector relevance_features(std::string_view text, std::string_view memory);

}  // namespace dadid::daemon::whisper
