/*
 * Sums up helm judgments into one JSON object. The route reads a bounded window from the ledger
 * and hands it to a pure function, which compares levels through their numeric weights. That
 * function relies on the points coming newest first: the first one is the current standing, and
 * the streak and the recent list count from it.
 */
#include "daemon/http/standing.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::daemon::http::standing {

namespace {

constexpr std::size_t kRecent = 7;

nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// The length is tested first, so an empty level never has its first character read. For example B
// gives 5 - 1 = 4, and E gives 5 - 4 = 1.
int level_weight(std::string_view level) {
  if (level.size() != 1 || level[0] < 'A' || level[0] > 'E') return 0;
  return 5 - (level[0] - 'A');
}

nlohmann::json summarize(std::span<const store::JudgmentPoint> points) {
  nlohmann::json body = nlohmann::json::object();
  body["recent"] = nlohmann::json::array();
  // Returning here keeps front() below from being called on an empty span. The keys are the same
  // as in the full answer, so a reader finds every field either way.
  if (points.empty()) {
    body["averageScore"] = nullptr;
    body["bestLevel"] = nullptr;
    body["currentLevel"] = nullptr;
    body["currentScore"] = nullptr;
    body["judgedSessions"] = 0;
    body["streak"] = 0;
    return body;
  }

  const auto& newest = points.front();
  const int current_weight = level_weight(newest.level);
  std::int64_t streak = 0;
  // A stronger level does not end the streak, only a weaker one does: newest first, B, A, B, C, B
  // gives 3.
  for (const auto& p : points) {
    if (level_weight(p.level) < current_weight) break;
    ++streak;
  }
  // Ties go to the oldest point read.
  const store::JudgmentPoint* best = &newest;
  for (const auto& p : points) {
    if (level_weight(p.level) >= level_weight(best->level)) best = &p;
  }
  std::int64_t sum = 0;
  std::int64_t scored = 0;
  for (const auto& p : points) {
    if (!p.score) continue;
    sum += *p.score;
    ++scored;
  }

  // Only points with a score enter the sum and the divisor, and the guard avoids dividing by zero.
  // Integer division drops the fraction: scores 80 and 81 average to 80.
  body["averageScore"] = scored > 0 ? nlohmann::json(sum / scored) : nlohmann::json(nullptr);
  body["bestLevel"] = best->level;
  body["currentLevel"] = newest.level;
  body["currentScore"] = optional_int(newest.score);
  body["judgedSessions"] = static_cast<std::int64_t>(points.size());
  for (std::size_t i = 0; i < points.size() && i < kRecent; ++i) {
    body["recent"].push_back(
        {{"level", points[i].level}, {"score", optional_int(points[i].score)}, {"sessionId", points[i].session_id}});
  }
  body["streak"] = streak;
  return body;
}

Answer standing(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto points, or_text(store::HelmJudgmentStore(state.ledger).history(kStandingWindow),
                                                    500, "helm history: "));
  return Response::json(200, json::write_value(summarize(points)));
}

}  // namespace dadid::daemon::http::standing
