/*
 * Scores one day of prompts from 250 to 999 out of two counts and an optional judge mean, and
 * sorts single prompts into classes by their wording. The wording side rests on handoff_opener,
 * which classify_turn asks first; the scoring side sees counts alone, so a caller has to count the
 * handoffs before it asks for a score. The functions keep no state between calls.
 */
#include "daemon/steering/helm_day.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "daemon/base/unicode.hpp"
#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/arith.hpp"

namespace dadid::daemon::helm_day {

namespace {

using steering::round_saturating;

// The trailing space keeps a word such as "yesterday" from being cut, and no entry is a prefix of
// another, so their order does not matter.
constexpr std::array<std::string_view, 4> kAcknowledgements = {"ok ", "yes ", "yes, ", "ok, "};
constexpr std::array<std::string_view, 6> kHandoffPhrases = {
    "proceed", "decide for me", "you choose", "go for it", "do it", "i agree with everything"};

constexpr auto kReason = json::record<Reason>("Reason", json::required("kind", &Reason::kind),
                                              json::required("count", &Reason::count),
                                              json::required("points", &Reason::points));
constexpr auto kDayScore = json::record<DayScore>(
    "DayScore", json::required("reasons", &DayScore::reasons), json::required("score", &DayScore::score),
    json::required("deterministicOnly", &DayScore::deterministic_only), json::required("band", &DayScore::band));

// The sum is taken in 64 bits, where it is exact, because overflow of a signed 32-bit sum would be
// undefined.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  sum = std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(sum);
}

}  // namespace

DADID_JSON_RECORD_IMPL(Reason, kReason)
DADID_JSON_RECORD_IMPL(DayScore, kDayScore)

std::optional<std::string_view> handoff_opener(std::string_view text) {
  const std::string normalised = steering::detectors::text::lower(unicode::trim_white_space(text));
  std::string_view stripped = normalised;
  for (auto ack : kAcknowledgements) {
    if (stripped.starts_with(ack)) {
      stripped = unicode::trim_white_space(stripped.substr(ack.size()));
      // One acknowledgement at most is cut: "ok proceed" becomes "proceed", but "ok yes proceed"
      // becomes "yes proceed" and opens with no phrase.
      break;
    }
  }
  for (auto phrase : kHandoffPhrases) {
    // The returned view points into the constant phrase table, not into the local string, so it
    // outlives this call.
    if (std::string_view(normalised).starts_with(phrase) || stripped.starts_with(phrase)) return phrase;
  }
  return std::nullopt;
}

std::optional<TurnClass> classify_turn(std::string_view text) {
  // Handoff wins over the later classes: "do it and verify" is a handoff although it also asks for
  // a check.
  if (handoff_opener(text)) return TurnClass::kHandoff;
  const std::string normalised = steering::detectors::text::lower(unicode::trim_white_space(text));
  const auto contains_any = [&](std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](auto n) { return normalised.find(n) != std::string::npos; });
  };
  if (contains_any({"confirm", "verify", "make sure", "check if", "check that", "test that", "validate"})) {
    return TurnClass::kVerification;
  }
  if (contains_any({"http://", "https://", ".rs", ".md"})) return TurnClass::kReference;
  return std::nullopt;
}

Band band_of(std::int64_t score) {
  if (score < 350) return Band::kRed;
  if (score < 500) return Band::kOrange;
  if (score < 650) return Band::kYellow;
  if (score < 750) return Band::kLightGreen;
  return Band::kGreen;
}

std::variant<DayScore, InsufficientTurns> day_score_with_judge(DayTurns counts, std::optional<double> judge) {
  // Leaving here on too few prompts also keeps a zero turn count out of the division below.
  if (counts.turns < kMinDayTurns) return InsufficientTurns{counts.turns};
  DayScore out;
  if (counts.handoffs > 0) {
    // 32-bit float in this order: quotient, times 3, times 999.
    const float share = static_cast<float>(counts.handoffs) / static_cast<float>(counts.turns);
    const float penalty = share * 3.0F * 999.0F;
    // One handoff in 10 prompts gives 0.1 × 3 × 999 = 299.7, so 300 points are taken off and 750
    // falls to 450.
    const std::int32_t points = -round_saturating<std::int32_t>(penalty, std::int32_t{0});
    out.reasons.push_back({"handoff", counts.handoffs, points});
  }
  std::int32_t deterministic = 750;
  for (const auto& r : out.reasons) deterministic = saturating_add(deterministic, r.points);
  std::int32_t bonus = 0;
  if (judge) {
    if (!std::isnan(*judge)) {
      const double clamped = std::clamp(*judge, 0.0, 100.0);
      bonus = round_saturating<std::int32_t>(clamped / 100.0 * 249.0, std::int32_t{0});
    }
    if (bonus >= 1) out.reasons.push_back({"judge", 0, bonus});
  }
  // The clamp comes after the bonus, so a judge first has to fill the hole left by handoffs. Two
  // in 10 cost 599 points and leave 151: that scores 250 alone, but 400 with a judge of 100.
  const std::int32_t score = std::clamp(saturating_add(deterministic, bonus), 250, 999);
  // Equal sizes fall back to the kind's name, so the same day lists its reasons in the same order.
  std::ranges::stable_sort(out.reasons, [](const Reason& a, const Reason& b) {
    const auto ma = std::abs(static_cast<std::int64_t>(a.points));
    const auto mb = std::abs(static_cast<std::int64_t>(b.points));
    if (ma != mb) return ma > mb;
    return a.kind < b.kind;
  });
  out.score = static_cast<std::uint16_t>(score);
  // This goes by the judge's presence, not its effect: a judge of 0 adds no reason but still
  // clears the flag.
  out.deterministic_only = !judge.has_value();
  out.band = band_of(score);
  return out;
}

}  // namespace dadid::daemon::helm_day
