#pragma once

// The daily digest: one local day of helm judgments boiled down to the day's
// rounded mean score, the last earlier scored day's, the direction between
// them, how many sessions were judged, and at most one coaching suggestion
// drawn from the rubric items the day's judgments marked negative most often.
// Reads the ledger only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/base/error.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::digest {

// Days of judgment statistics the prior-day search looks back over.
inline constexpr std::int64_t kStatsDays = 366;

enum class Trend { kUp, kDown, kFlat, kNoPrior };
std::string_view trend_text(Trend trend);

struct Suggestion {
  std::string rubric_item;
  std::uint32_t occurrences = 0;
  std::string action_text;
  std::string deep_link_session;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct DailySteeringSummary {
  std::string date;
  std::uint32_t sessions_judged = 0;
  std::optional<std::uint32_t> score;
  std::optional<std::uint32_t> prior_score;
  Trend trend = Trend::kNoPrior;
  // Never filled; kept so the wire form has its place.
  std::optional<std::string> level;
  std::optional<Suggestion> suggestion;
  friend bool operator==(const DailySteeringSummary&, const DailySteeringSummary&) = default;
};

// Halves away from zero; negative means become 0.
std::uint32_t round_mean(double mean);

// The coaching sentence of a rubric item.
std::string_view action_text(std::string_view rubric_item);

// The summary of `day` (already validated "YYYY-MM-DD") from daily
// statistics, oldest first, and the day's negative items, newest first.
DailySteeringSummary summarise(std::string_view day, const std::vector<store::DailyStat>& stats,
                               const store::DailyNegativeItems& negatives);

// Reads the statistics and the day's negative items and summarises them.
Result<DailySteeringSummary> compute(const store::LedgerPool& pool, std::string_view day, local_day::Zone zone);

// The wire object: date, sessionsJudged, score, level, trend, priorScore,
// suggestion, and visibility only when given. Absent values are null.
nlohmann::json summary_wire(const DailySteeringSummary& summary, std::optional<std::string_view> visibility);

}  // namespace dadid::daemon::digest
