/*
 * Turns stored outcome tallies and trial rows into the self-experiment report, and maps that
 * report to JSON. The counts and rework rates come from the tallies alone; the trial rows only
 * fill the session list, so a shortened list leaves the figures unchanged.
 */
#include "daemon/pause/experiment.hpp"

#include <algorithm>
#include <tuple>

namespace dadid::daemon::pause::experiment {
namespace {

constexpr auto kTrialSession = json::record<TrialSession>(
    "TrialSession", json::required("sessionId", &TrialSession::session_id),
    json::required("triggerKind", &TrialSession::trigger_kind),
    json::required("assignment", &TrialSession::assignment), json::required("outcome", &TrialSession::outcome),
    json::required("assignedAt", &TrialSession::assigned_at));

// The two rates are the only members that can be absent, and they are written as null so that a
// reader still finds the key.
constexpr auto kSelfExperiment = json::record<SelfExperiment>(
    "SelfExperiment", json::required("pausedN", &SelfExperiment::paused_n),
    json::required("pausedReworked", &SelfExperiment::paused_reworked),
    json::optional("pausedReworkRate", &SelfExperiment::paused_rework_rate).write_null(),
    json::required("withheldN", &SelfExperiment::withheld_n),
    json::required("withheldReworked", &SelfExperiment::withheld_reworked),
    json::optional("withheldReworkRate", &SelfExperiment::withheld_rework_rate).write_null(),
    json::required("unmeasured", &SelfExperiment::unmeasured), json::required("pending", &SelfExperiment::pending),
    json::required("unrecognised", &SelfExperiment::unrecognised),
    json::required("consent", &SelfExperiment::consent), json::required("sessions", &SelfExperiment::sessions),
    json::required("sessionsTotal", &SelfExperiment::sessions_total));

// Tally counts come from COUNT(*); a negative one cannot occur and counts nothing.
std::uint64_t count_of(const store::OutcomeTally& tally) {
  return tally.count > 0 ? static_cast<std::uint64_t>(tally.count) : 0;
}

}  // namespace

DADID_JSON_RECORD_IMPL(TrialSession, kTrialSession)
DADID_JSON_RECORD_IMPL(SelfExperiment, kSelfExperiment)

std::optional<std::uint64_t> rework_rate(std::uint64_t n, std::uint64_t reworked) {
  if (n == 0) return std::nullopt;
  // Integer form of 100 × reworked / n + 1/2. For n = 8 and reworked = 1 it is (8 + 200) / 16 =
  // 13, where 12.5 rounds up; for n = 3 and reworked = 2 it is 403 / 6 = 67.
  return (n + 200 * reworked) / (2 * n);
}

SelfExperiment aggregate(const std::vector<store::OutcomeTally>& tallies,
                         const std::vector<store::PauseTrialRow>& trials, ConsentState consent) {
  SelfExperiment out;
  out.consent = consent;
  for (const auto& tally : tallies) {
    const std::uint64_t n = count_of(tally);
    // Added before the tally is classified. Each tally then lands in exactly one of pending,
    // unmeasured, paused_n, withheld_n or unrecognised, so those five sum to sessions_total.
    out.sessions_total += n;
    if (!tally.outcome) {
      out.pending += n;
    } else if (*tally.outcome == "unmeasured") {
      out.unmeasured += n;
    } else if (*tally.outcome == "clean" || *tally.outcome == "reworked") {
      const bool reworked = *tally.outcome == "reworked";
      if (tally.assignment == "shown") {
        out.paused_n += n;
        if (reworked) out.paused_reworked += n;
      } else if (tally.assignment == "withheld") {
        out.withheld_n += n;
        if (reworked) out.withheld_reworked += n;
      } else {
        // A known outcome under an unknown arm stays out of both rates instead of being credited
        // to either.
        out.unrecognised += n;
      }
    } else {
      out.unrecognised += n;
    }
  }
  out.paused_rework_rate = rework_rate(out.paused_n, out.paused_reworked);
  out.withheld_rework_rate = rework_rate(out.withheld_n, out.withheld_reworked);

  out.sessions.reserve(trials.size());
  for (const auto& row : trials) {
    out.sessions.push_back(TrialSession{row.session_id, row.trigger_kind, row.assignment,
                                        row.outcome.value_or("pending"), row.assigned_at});
  }
  // The times are compared as text, so this order is chronological only while they share one
  // sortable format.
  std::ranges::sort(out.sessions, [](const TrialSession& a, const TrialSession& b) {
    return std::tie(a.assigned_at, a.session_id, a.trigger_kind) < std::tie(b.assigned_at, b.session_id, b.trigger_kind);
  });
  return out;
}

}  // namespace dadid::daemon::pause::experiment
