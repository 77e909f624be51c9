#pragma once

// The helm day score: one local day of the developer's prompting on a scale
// of 250 to 999 in five colour bands, lowered by handoffs (prompts that hand
// the decision back to the agent) and optionally lifted by a judge score.
//
// Handoff openers are the one list of phrases with which a prompt hands the
// decision back to the agent. The nudge, the helm day score, the five-factor
// signals and the decision gate all rely on this exact list and on the
// canonical phrase it names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dadid_json/record.hpp"

namespace dadid::daemon::helm_day {

// The handoff phrase the prompt opens with (after trimming, lower-casing and
// at most one acknowledgement prefix such as "ok "), or nothing. A plain
// prefix test: "proceeding" opens with "proceed".
std::optional<std::string_view> handoff_opener(std::string_view text);

enum class TurnClass { kHandoff, kVerification, kReference };

// Handoff, else a request to verify, else a reference to a file or URL.
std::optional<TurnClass> classify_turn(std::string_view text);

enum class Band { kRed, kOrange, kYellow, kLightGreen, kGreen };
constexpr auto json_enum(Band) { return json::enum_spec("Band", "red", "orange", "yellow", "light_green", "green"); }

// Below 350 red, below 500 orange, below 650 yellow, below 750 light_green,
// else green.
Band band_of(std::int64_t score);

// One point adjustment of the day score.
struct Reason {
  // "handoff" or "judge".
  std::string kind;
  // The handoff prompts for "handoff"; 0 for "judge".
  std::uint64_t count = 0;
  std::int32_t points = 0;
  friend bool operator==(const Reason&, const Reason&) = default;
};
DADID_JSON_RECORD(Reason);

struct DayTurns {
  std::uint64_t turns = 0;
  std::uint64_t handoffs = 0;
  friend bool operator==(const DayTurns&, const DayTurns&) = default;
};

struct DayScore {
  // Largest adjustment first.
  std::vector<Reason> reasons;
  std::uint16_t score = 0;
  bool deterministic_only = true;
  Band band = Band::kRed;
  friend bool operator==(const DayScore&, const DayScore&) = default;
};
DADID_JSON_RECORD(DayScore);

struct InsufficientTurns {
  std::uint64_t turns = 0;
  friend bool operator==(const InsufficientTurns&, const InsufficientTurns&) = default;
};

// A day needs this many prompts to be scored.
inline constexpr std::uint64_t kMinDayTurns = 5;

// The judge score is on a 0 to 100 scale; a NaN adds nothing.
std::variant<DayScore, InsufficientTurns> day_score_with_judge(DayTurns counts, std::optional<double> judge);

}  // namespace dadid::daemon::helm_day
