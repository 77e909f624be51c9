/*
 * Builds the JSON object of one helm day and afterwards adds to a list of such days the direction
 * that may be shared. body writes the turn counts, then the prompt score, then the five-factor
 * result, and returns early when either score lacks evidence, so the keys present show how far the
 * day got. attach_shareable_directions has to run once the whole list is built, because it reads
 * back the "score" key that a fully scored day carries.
 */
#include "daemon/steering/helm_day_body.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include "dadid_json/codec.hpp"

namespace dadid::daemon::helm_day_body {

namespace pj = ::dadid::json;

// A turn raises exactly one counter, which is why total() can stand for the number of turns added.
void OriginMix::add(protocol::Authorship authorship) {
  switch (authorship) {
    case protocol::Authorship::kHuman: ++human; return;
    case protocol::Authorship::kLoop: ++loop; return;
    case protocol::Authorship::kAgent: ++agent; return;
    case protocol::Authorship::kTemplate: ++templated; return;
    case protocol::Authorship::kUnknown: ++unknown; return;
  }
}

void OriginMix::merge(const OriginMix& other) {
  human += other.human;
  loop += other.loop;
  agent += other.agent;
  templated += other.templated;
  unknown += other.unknown;
}

std::uint64_t OriginMix::total() const { return human + loop + agent + templated + unknown; }

std::string_view band_label(helm_day::Band band) {
  switch (band) {
    case helm_day::Band::kRed: return "autopilot";
    case helm_day::Band::kOrange: return "drifting";
    case helm_day::Band::kYellow: return "slipping";
    case helm_day::Band::kLightGreen: return "steady";
    // Green leaves the switch for the last return, so the function also has a result for a value
    // outside the enumerators.
    case helm_day::Band::kGreen: break;
  }
  return "at the helm";
}

namespace {

// unknown × 100 / captured, rounded up; the product saturates.
nlohmann::json unattributed_rate(std::uint64_t unknown, std::uint64_t captured) {
  // A day without captured turns has no rate, so the answer is null rather than 0, and the
  // division below is never by zero.
  if (captured == 0) return nullptr;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = unknown > kMax / 100 ? kMax : unknown * 100;
  // One unknown turn in 3 gives 100 / 3 = 33 with a remainder, so 34; a single unknown turn in a
  // thousand still shows as 1, not 0.
  return scaled / captured + (scaled % captured != 0 ? 1 : 0);
}

}  // namespace

nlohmann::json body(std::string_view day, const std::vector<std::string>& human_prompts,
                    const helm_factors::FactorSignals& signals, std::optional<double> judge_mean,
                    const OriginMix& mix) {
  std::uint64_t handoffs = 0;
  for (const auto& text : human_prompts) {
    // classify_turn's first class, without working out the others.
    if (helm_day::handoff_opener(text)) ++handoffs;
  }
  return body(day, helm_day::DayTurns{human_prompts.size(), handoffs}, signals, judge_mean, mix);
}

nlohmann::json body(std::string_view day, helm_day::DayTurns human, const helm_factors::FactorSignals& signals,
                    std::optional<double> judge_mean, const OriginMix& mix) {
  nlohmann::json out = nlohmann::json::object();
  out["date"] = std::string(day);
  // This count comes from human while the next three come from mix. Nothing here compares them, so
  // the caller must pass numbers of the same day.
  out["authoredTurns"] = human.turns;
  out["capturedTurns"] = mix.total();
  out["scriptedTurns"] = mix.loop;
  out["unattributedTurns"] = mix.unknown;
  out["unattributedRatePct"] = unattributed_rate(mix.unknown, mix.total());

  const auto day_score = helm_day::day_score_with_judge(human, judge_mean);
  const auto* scored_day = std::get_if<helm_day::DayScore>(&day_score);
  if (!scored_day) {
    // Both early exits use this status; "needed" counts prompts, while "neededFactors" further
    // down counts factors.
    out["status"] = "notEnoughEvidence";
    out["needed"] = helm_day::kMinDayTurns;
    return out;
  }
  // In spite of its key this score includes the judge's bonus when there is a mean;
  // "deterministicOnly" tells the two cases apart.
  out["deterministicScore"] = scored_day->score;
  out["deterministicOnly"] = scored_day->deterministic_only;
  out["reasons"] = pj::to_value(scored_day->reasons);

  const auto five = helm_factors::five_factor_day(signals, judge_mean);
  if (const auto* thin = std::get_if<helm_factors::NotEnoughEvidence>(&five)) {
    out["status"] = "notEnoughEvidence";
    out["observedFactors"] = thin->observed;
    out["neededFactors"] = thin->needed;
    out["factors"] = pj::to_value(thin->factors);
    return out;
  }
  const auto& scored = std::get<helm_factors::Scored>(five);
  out["status"] = "scored";
  out["score"] = scored.score;
  out["band"] = pj::to_value(scored.band);
  out["bandLabel"] = std::string(band_label(scored.band));
  out["uncertaintyPts"] = scored.uncertainty_pts;
  out["taskType"] = pj::to_value(scored.task.task_type);
  out["taskTypeObserved"] = scored.task.observed;
  out["taskTypeEvidence"] = pj::to_value(scored.task.evidence);
  out["factors"] = pj::to_value(scored.factors);
  out["rubberStampCapped"] = scored.rubber_stamp_capped;
  return out;
}

void attach_shareable_directions(std::vector<nlohmann::json>& days) {
  std::vector<std::optional<std::uint16_t>> scores;
  scores.reserve(days.size());
  for (const auto& day : days) {
    std::optional<std::uint16_t> score;
    // A scored day: a non-negative integer that fits the score's width.
    if (const auto it = day.find("score"); it != day.end() && it->is_number_integer()) {
      // The sign is tested before the unsigned read, since a negative value would turn into a huge
      // one there.
      if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
        const auto v = it->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint16_t>::max()) score = static_cast<std::uint16_t>(v);
      }
    }
    // An unscored day pushes an empty entry, so that scores, directions and days share one index
    // in the loop below.
    scores.push_back(score);
  }
  const auto directions = helm_factors::shareable_directions(scores);
  for (std::size_t i = 0; i < days.size(); ++i) {
    days[i]["shareable"] = pj::to_value(helm_factors::Shareable{directions[i]});
  }
}

}  // namespace dadid::daemon::helm_day_body
