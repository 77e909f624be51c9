#pragma once

// One helm day as GET /helm/days answers it: the prompt counts by origin, the
// deterministic day score of the hand-typed prompts and the five-factor day
// score, and the shareable direction against the previous scored day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_protocol/authorship.hpp"
#include "daemon/steering/helm_factors.hpp"

namespace dadid::daemon::helm_day_body {

// Classified prompt turns of one day by authorship.
struct OriginMix {
  std::uint64_t human = 0;
  std::uint64_t loop = 0;
  std::uint64_t agent = 0;
  std::uint64_t templated = 0;
  std::uint64_t unknown = 0;

  void add(protocol::Authorship authorship);
  // Adds another day's counts in.
  void merge(const OriginMix& other);
  std::uint64_t total() const;
};

// The day's label of a band ("autopilot" … "at the helm").
std::string_view band_label(helm_day::Band band);

// The day body with every key but "shareable", from the day's human prompt
// count and how many of them open with a hand-off phrase.
nlohmann::json body(std::string_view day, helm_day::DayTurns human, const helm_factors::FactorSignals& signals,
                    std::optional<double> judge_mean, const OriginMix& mix);
// The same from the human prompt texts.
nlohmann::json body(std::string_view day, const std::vector<std::string>& human_prompts,
                    const helm_factors::FactorSignals& signals, std::optional<double> judge_mean,
                    const OriginMix& mix);

// Writes "shareable" into every day of the chronological list: each scored
// day's direction against the last earlier scored day.
void attach_shareable_directions(std::vector<nlohmann::json>& days);

}  // namespace dadid::daemon::helm_day_body
