#include "daemon/steering/helm_day.hpp"

#include <array>
#include <string>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::helm_day {

namespace {

constexpr std::array<std::string_view, 4> kAcknowledgements = {"ok ", "yes ", "yes, ", "ok, "};
constexpr std::array<std::string_view, 6> kHandoffPhrases = {
    "proceed", "decide for me", "you choose", "go for it", "do it", "i agree with everything"};

}  // namespace

std::optional<std::string_view> handoff_opener(std::string_view text) {
  const std::string normalised = unicode::to_lower(unicode::trim_white_space(text));
  std::string_view stripped = normalised;
  for (auto ack : kAcknowledgements) {
    if (stripped.starts_with(ack)) {
      stripped = unicode::trim_white_space(stripped.substr(ack.size()));
      break;
    }
  }
  for (auto phrase : kHandoffPhrases) {
    if (std::string_view(normalised).starts_with(phrase) || stripped.starts_with(phrase)) return phrase;
  }
  return std::nullopt;
}

}  // namespace dadid::daemon::helm_day
