/*
 * Boils a day's judgments down to one summary and its JSON form. compute reads the daily
 * statistics and the day's negative items from the ledger and passes them to summarise, which
 * touches no storage and can be run on plain values. Statistics must arrive oldest first and
 * negative items newest first, because the searches here stop at, or remember, the first match
 * they meet.
 */
#include "daemon/digest/digest.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace dadid::daemon::digest {

// Without a default case, compiler warnings can point at an enumerator that has no text yet.
std::string_view trend_text(Trend trend) {
  switch (trend) {
    case Trend::kUp: return "up";
    case Trend::kDown: return "down";
    case Trend::kFlat: return "flat";
    case Trend::kNoPrior: break;
  }
  return "noPrior";
}

std::uint32_t round_mean(double mean) {
  // The comparison is negated because every ordering test against NaN is false; mean <= 0.0 would
  // let NaN through to the cast.
  if (!(mean > 0.0)) return 0;  // negative and NaN
  const double r = std::round(mean);
  // Converting a double beyond the integer's range is undefined, so large means and infinity are
  // capped before the cast.
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::string_view action_text(std::string_view rubric_item) {
  if (rubric_item == "Q1") return "Set the direction explicitly before the agent starts.";
  if (rubric_item == "Q2") return "State the constraints up front, not after the fact.";
  if (rubric_item == "Q4") return "Ask it to prove the change before you accept it.";
  if (rubric_item == "Q5") return "Challenge the first answer instead of taking it.";
  if (rubric_item == "Q7") return "Say why you agree when you approve — don't just proceed.";
  return "Engage on the decision before the agent proceeds.";
}

namespace {

// Picks the item named most often. With new naming Q2, Q5, Q2, then mid naming Q2, then old naming
// Q5 twice, both items reach 3; Q2 wins as the smaller id and links to new. No items give no
// suggestion.
std::optional<Suggestion> suggest(const store::DailyNegativeItems& negatives) {
  struct Tally {
    std::uint32_t count = 0;
    std::string session;  // the newest judgment that named the item
  };
  std::unordered_map<std::string, Tally> tally;
  for (const auto& [session, ids] : negatives) {
    for (const auto& id : ids) {
      // try_emplace leaves an existing entry alone, so the session is set only at the first
      // mention, which is the newest because the list runs newest first.
      auto [it, fresh] = tally.try_emplace(id);
      if (fresh) it->second.session = session;
      // The count stops at its maximum instead of wrapping to 0.
      if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
    }
  }
  const std::pair<const std::string, Tally>* best = nullptr;
  for (const auto& entry : tally) {
    // Highest count; the smallest id among equals, whatever the map's order.
    if (!best || entry.second.count > best->second.count ||
        (entry.second.count == best->second.count && entry.first < best->first)) {
      best = &entry;
    }
  }
  if (!best) return std::nullopt;
  return Suggestion{best->first, best->second.count, std::string(action_text(best->first)), best->second.session};
}

}  // namespace

DailySteeringSummary summarise(std::string_view day, const std::vector<store::DailyStat>& stats,
                               const store::DailyNegativeItems& negatives) {
  DailySteeringSummary out;
  out.date = std::string(day);
  const store::DailyStat* today = nullptr;
  for (const auto& s : stats) {
    if (s.day == day) {
      today = &s;
      break;
    }
  }
  const store::DailyStat* prior = nullptr;
  // Walking back from the newest day makes the first hit the closest earlier one. Comparing days
  // as text is right because YYYY-MM-DD has a fixed width with the year first. Days without a mean
  // are passed over.
  for (auto it = stats.rbegin(); it != stats.rend(); ++it) {
    if (it->day < day && it->average_score) {
      prior = &*it;
      break;
    }
  }
  if (today) {
    // The stored count is brought into the unsigned range: negative becomes 0, too large becomes
    // the maximum.
    out.sessions_judged = today->sessions < 0 ? 0
                          : today->sessions > std::numeric_limits<std::uint32_t>::max()
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(today->sessions);
    if (today->average_score) out.score = round_mean(*today->average_score);
  }
  if (prior) out.prior_score = round_mean(*prior->average_score);
  // The rounded values are compared, so the trend agrees with the numbers shown: 71.6 and then
  // 72.4 both show as 72 and count as flat. If either is absent the trend stays kNoPrior.
  if (out.score && out.prior_score) {
    out.trend = *out.score > *out.prior_score ? Trend::kUp : *out.score < *out.prior_score ? Trend::kDown : Trend::kFlat;
  }
  out.suggestion = suggest(negatives);
  return out;
}

Result<DailySteeringSummary> compute(const store::LedgerPool& pool, std::string_view day, local_day::Zone zone) {
  const store::HelmJudgmentStore judgments(pool);
  // Both reads need the same zone, or a judgment near midnight could count towards one day's mean
  // and another day's items. An earlier scored day outside the kStatsDays window is not found.
  DADID_ASSIGN_OR_RETURN(const auto stats, judgments.daily_stats(kStatsDays, zone));
  DADID_ASSIGN_OR_RETURN(const auto negatives, judgments.daily_negative_items(day, zone));
  return summarise(day, stats, negatives);
}

nlohmann::json summary_wire(const DailySteeringSummary& summary, std::optional<std::string_view> visibility) {
  // An absent value is written as an explicit null, so readers find the same keys in each summary.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json out = nlohmann::json::object();
  out["date"] = summary.date;
  out["sessionsJudged"] = summary.sessions_judged;
  out["score"] = opt(summary.score);
  out["level"] = opt(summary.level);
  out["trend"] = std::string(trend_text(summary.trend));
  out["priorScore"] = opt(summary.prior_score);
  if (summary.suggestion) {
    const auto& s = *summary.suggestion;
    out["suggestion"] = nlohmann::json{{"rubricItem", s.rubric_item},
                                       {"occurrences", s.occurrences},
                                       {"actionText", s.action_text},
                                       {"deepLinkSession", s.deep_link_session}};
  } else {
    out["suggestion"] = nullptr;
  }
  if (visibility) out["visibility"] = std::string(*visibility);
  return out;
}

}  // namespace dadid::daemon::digest
