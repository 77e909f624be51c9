/*
 * Reduces a run of helm judgments, newest first, to one summary for writing out as JSON.
 * standing() reads up to kStandingWindow points from the ledger and hands them to summarize(),
 * which works on the span alone and compares levels through level_weight(). The order of the
 * points matters: the front one is taken as the current judgment, and the streak runs from it
 * towards older ones.
 */
#include "daemon/steering/standing.hpp"

#include <algorithm>

#include "daemon/base/answer_codecs.hpp"
#include "daemon/base/step_error.hpp"

namespace dadid::daemon::standing {

namespace {

namespace pj = ::dadid::json;

constexpr auto kStandingPoint = pj::record<store::JudgmentPoint>(
    "JudgmentPoint", pj::required("level", &store::JudgmentPoint::level),
    pj::optional("score", &store::JudgmentPoint::score).write_null(),
    pj::required("sessionId", &store::JudgmentPoint::session_id));
constexpr auto kStanding = pj::record<Standing>(
    "Standing", pj::optional("averageScore", &Standing::average_score).write_null(),
    pj::optional("bestLevel", &Standing::best_level).write_null(),
    pj::optional("currentLevel", &Standing::current_level).write_null(),
    pj::optional("currentScore", &Standing::current_score).write_null(),
    pj::required("judgedSessions", &Standing::judged_sessions),
    pj::required("recent", &Standing::recent).with_codec<WrittenAs<kStandingPoint>>(),
    pj::required("streak", &Standing::streak));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(Standing, kStanding)

int level_weight(std::string_view level) {
  if (level.size() != 1 || level[0] < 'A' || level[0] > 'E') return 0;
  return 5 - (level[0] - 'A');
}

Standing summarize(std::span<const store::JudgmentPoint> points) {
  Standing out;
  if (points.empty()) return out;

  const auto& newest = points.front();
  const int current_weight = level_weight(newest.level);
  for (const auto& p : points) {
    // A stronger level keeps the streak going and a weaker one ends it: B, A, B, C, newest first,
    // gives 3. Where the newest level weighs 0 nothing is weaker, so the streak covers every
    // point.
    if (level_weight(p.level) < current_weight) break;
    ++out.streak;
  }
  // Ties go to the oldest point read.
  const store::JudgmentPoint* best = &newest;
  for (const auto& p : points) {
    if (level_weight(p.level) >= level_weight(best->level)) best = &p;
  }
  std::int64_t sum = 0;
  std::int64_t scored = 0;
  for (const auto& p : points) {
    // Points without a score stay out of both sum and count: 70, 75 and one unscored give 145 / 2
    // = 72, the fraction dropped.
    if (!p.score) continue;
    sum += *p.score;
    ++scored;
  }

  if (scored > 0) out.average_score = sum / scored;
  out.best_level = best->level;
  out.current_level = newest.level;
  out.current_score = newest.score;
  out.judged_sessions = static_cast<std::int64_t>(points.size());
  out.recent.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(points.size(), kRecent)));
  return out;
}

Result<Standing> standing(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto points,
                         in_step(store::HelmJudgmentStore(deps.ledger).history(kStandingWindow), "helm history: "));
  return summarize(points);
}

}  // namespace dadid::daemon::standing
