#pragma once

// The self-experiment report: rework rates of shown and withheld pauses,
// from the stored trials' outcome tallies, with the trials themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/store/pause_trial_store.hpp"

namespace dadid::daemon::pause::experiment {

// The developer's answer to the pause-trial consent question.
enum class ConsentState { kGranted, kDeclined, kNotAsked };
constexpr auto json_enum(ConsentState) { return json::enum_spec("ConsentState", "granted", "declined", "not_asked"); }

struct TrialSession {
  std::string session_id;
  std::string trigger_kind;
  std::string assignment;
  std::string outcome;  // "pending" while unsettled
  std::string assigned_at;

  friend bool operator==(const TrialSession&, const TrialSession&) = default;
};
DADID_JSON_RECORD(TrialSession);

struct SelfExperiment {
  std::uint64_t paused_n = 0;
  std::uint64_t paused_reworked = 0;
  std::optional<std::uint64_t> paused_rework_rate;  // null when paused_n is 0
  std::uint64_t withheld_n = 0;
  std::uint64_t withheld_reworked = 0;
  std::optional<std::uint64_t> withheld_rework_rate;
  std::uint64_t unmeasured = 0;
  std::uint64_t pending = 0;
  std::uint64_t unrecognised = 0;
  ConsentState consent = ConsentState::kNotAsked;
  std::vector<TrialSession> sessions;
  std::uint64_t sessions_total = 0;

  friend bool operator==(const SelfExperiment&, const SelfExperiment&) = default;
};
DADID_JSON_RECORD(SelfExperiment);

// 100 × reworked / n rounded half up; none when n is 0.
std::optional<std::uint64_t> rework_rate(std::uint64_t n, std::uint64_t reworked);

// Counts the tallies by outcome and arm (exact, case-sensitive texts) and
// lists the trials by assignment time, then session, then trigger.
SelfExperiment aggregate(const std::vector<store::OutcomeTally>& tallies,
                         const std::vector<store::PauseTrialRow>& trials, ConsentState consent);

}  // namespace dadid::daemon::pause::experiment
