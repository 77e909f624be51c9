/*
 * Grades memory text as silent, weak or strong on a topic and combines that grade with a rule's
 * own condition into a confidence. Strong phrases are tried before weak terms, so text that holds
 * both counts as strong.
 */
#include "daemon/rules/memory_signals.hpp"

#include <string>
#include <unordered_set>

#include "daemon/base/unicode.hpp"
#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

std::optional<protocol::Confidence> signal_confidence(bool condition_holds, SignalStrength signal) {
  using protocol::Confidence;
  switch (signal) {
    case SignalStrength::kNone: return condition_holds ? std::optional(Confidence::kMedium) : std::nullopt;
    case SignalStrength::kWeak: return condition_holds ? Confidence::kMedium : Confidence::kLow;
    case SignalStrength::kStrong: return condition_holds ? Confidence::kHigh : Confidence::kMedium;
  }
  return std::nullopt;
}

SignalStrength match_memory_signals(std::string_view text, const MemorySignals& signals) {
  if (text.empty()) return SignalStrength::kNone;
  const std::string lower = unicode::to_lower(text);
  for (std::string_view phrase : signals.phrases) {
    if (lower.find(unicode::to_lower(phrase)) != std::string::npos) return SignalStrength::kStrong;
  }
  std::unordered_set<std::string> tokens;
  for (auto& token : tokenize_alnum(text)) tokens.insert(std::move(token));
  for (std::string_view term : signals.terms) {
    const auto term_tokens = tokenize_alnum(term);
    // A one-word term must equal a token, so "port" is not found in "support". A term of several
    // words, such as "root cause", is searched in the lower-cased text with its spacing and
    // punctuation intact. A term without any letters or digits is skipped.
    if (term_tokens.size() == 1) {
      if (tokens.contains(term_tokens.front())) return SignalStrength::kWeak;
    } else if (term_tokens.size() >= 2) {
      if (lower.find(unicode::to_lower(term)) != std::string::npos) return SignalStrength::kWeak;
    }
  }
  return SignalStrength::kNone;
}

}  // namespace dadid::daemon::rules
