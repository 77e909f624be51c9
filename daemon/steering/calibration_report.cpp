/*
 * Cuts the day counts to the latest entries and, separately, tallies how many labelled days fall
 * on the same side, good or not, as their scored band.
 */
#include "daemon/steering/calibration_report.hpp"

#include <algorithm>
#include <iterator>

namespace dadid::daemon::calibration_report {

CalibrationWindow apply_days_window(const DayCounts& days, std::optional<std::uint32_t> window) {
  CalibrationWindow out;
  if (!window || *window >= days.size()) {
    out.days = days;
  } else {
    auto first = days.end();
    // Map iterators cannot jump, so this steps back from the end. The test above guarantees enough
    // entries: 10 days with a window of 3 keep the last three, and a window of 0 keeps none.
    std::advance(first, -static_cast<std::ptrdiff_t>(*window));
    out.days = DayCounts(first, days.end());
  }
  if (!out.days.empty()) {
    out.from = out.days.begin()->first;
    out.to = out.days.rbegin()->first;
  }
  return out;
}

Agreement agreement_of(std::span<const ScoredDay> scored, std::span<const store::DayLabel> labels) {
  Agreement out;
  for (const auto& label : labels) {
    const auto match = std::ranges::find(scored, label.local_day, &ScoredDay::day);
    if (match == scored.end()) continue;
    ++out.compared;
    const bool high = match->band == helm_day::Band::kLightGreen || match->band == helm_day::Band::kGreen;
    if (label.label == "good" ? high : !high) ++out.agreed;
  }
  return out;
}

}  // namespace dadid::daemon::calibration_report
