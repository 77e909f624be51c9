#pragma once

// Token sets and Jaccard similarity over the rule engine's tokenizer.

#include <set>
#include <string>
#include <string_view>

namespace dadid::daemon::whisper {

// The distinct lower-cased letter-or-number runs of the text.
std::set<std::string> tokenize(std::string_view text);

// |a ∩ b| / |a ∪ b|; 0 when either set is empty.
double jaccard_tokens(const std::set<std::string>& a, const std::set<std::string>& b);
double jaccard(std::string_view a, std::string_view b);

}  // namespace dadid::daemon::whisper
