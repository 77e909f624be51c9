/*
 * Turns the visibility setting into its stored word and back; reading is lenient and writing is
 * exact, so " FULL " parses to Direction, which is written as "direction".
 */
#include "daemon/settings/score_visibility.hpp"

#include <string>

#include "daemon/base/text.hpp"

namespace dadid::daemon::score_visibility {

std::string_view text(ScoreVisibility v) { return v == ScoreVisibility::Direction ? "direction" : "private"; }

ScoreVisibility parse_str(std::string_view stored) {
  std::string value(trim_unicode(stored));
  for (auto& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (value == "direction" || value == "full") return ScoreVisibility::Direction;
  return ScoreVisibility::Private;
}

}  // namespace dadid::daemon::score_visibility
