#include "dadid_protocol/nudge_mode.hpp"

#include <string>

namespace dadid::protocol {

std::optional<NudgeMode> nudge_mode_from_wire(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // ASCII letters only: other bytes, those of non-ASCII capitals included,
  // stay as they are and so match nothing.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "verbose" || lower == "high") return NudgeMode::kVerbose;
  if (lower == "balanced" || lower == "medium") return NudgeMode::kBalanced;
  if (lower == "quiet" || lower == "low") return NudgeMode::kQuiet;
  return std::nullopt;
}

bool nudge_mode_keeps(NudgeMode mode, Confidence confidence) {
  switch (mode) {
    case NudgeMode::kVerbose: return true;
    case NudgeMode::kBalanced: return confidence != Confidence::kLow;
    case NudgeMode::kQuiet: return confidence == Confidence::kHigh;
  }
  return true;
}

}  // namespace dadid::protocol
