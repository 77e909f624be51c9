#pragma once

// The calibration report checks the helm day score against the developer's
// own labels of days as good or bad: the window of days it looks at, and how
// many labelled days the band agrees with.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/steering/helm_day.hpp"
#include "daemon/store/day_label_store.hpp"

namespace dadid::daemon::calibration_report {

// Local day ("YYYY-MM-DD", so byte order is date order) to how many human
// prompts it has and how many of them hand the decision back.
using DayCounts = std::map<std::string, helm_day::DayTurns>;

struct CalibrationWindow {
  DayCounts days;
  // The earliest and latest day of `days`; absent when it is empty.
  std::optional<std::string> from;
  std::optional<std::string> to;
  friend bool operator==(const CalibrationWindow&, const CalibrationWindow&) = default;
};

// The last `window` days that have prompts (all of them without a window).
CalibrationWindow apply_days_window(const DayCounts& days, std::optional<std::uint32_t> window);

struct ScoredDay {
  std::string day;
  helm_day::Band band = helm_day::Band::kRed;
};

struct Agreement {
  std::uint64_t compared = 0;
  std::uint64_t agreed = 0;
  friend bool operator==(const Agreement&, const Agreement&) = default;
};

// A "good" label agrees with light_green or green; any other label with red,
// orange or yellow. Labels of days that were not scored are passed over.
Agreement agreement_of(std::span<const ScoredDay> scored, std::span<const store::DayLabel> labels);

}  // namespace dadid::daemon::calibration_report
