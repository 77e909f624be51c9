#pragma once

#include "dadid_protocol/decision.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dadid::protocol {

// Needed for a full report: this many decisions across this many sessions.
inline constexpr std::uint64_t kDeliberationMinDecisions = 3;
inline constexpr std::uint64_t kDeliberationMinSessions = 2;

// How deliberately one decision was made, 0..100.
struct DecisionSignal {
  bool engaged = false;
  bool reviewed = false;
  bool reasoned_review = false;
  std::uint64_t provenance_depth = 0;
  std::uint64_t signal = 0;

  friend bool operator==(const DecisionSignal&, const DecisionSignal&) = default;
};

struct SessionReflection {
  std::string session_id;
  std::uint64_t decisions = 0;
  std::uint64_t survived = 0;
  std::uint64_t engaged = 0;

  friend bool operator==(const SessionReflection&, const SessionReflection&) = default;
};

// Each factor in 0..1, in steps of 0.001.
struct DeliberationFactors {
  double rule_adherence = 0.0;
  double contradiction_engagement = 0.0;
  double context_loading = 0.0;
  double agent_proposal_engagement = 0.0;

  friend bool operator==(const DeliberationFactors&, const DeliberationFactors&) = default;
};

// The full form when there is enough history; otherwise the short form, which
// has only `note`, `decisions` and `sessions` (score and factors absent).
struct DeliberationReport {
  bool enough_history = false;
  std::optional<std::uint64_t> score;
  std::optional<DeliberationFactors> factors;
  std::uint64_t decisions = 0;
  std::uint64_t sessions = 0;
  std::vector<SessionReflection> per_session;
  std::vector<std::string> reflections;  // five sentences in the full form
  std::optional<std::string> note;       // short form only

  friend bool operator==(const DeliberationReport&, const DeliberationReport&) = default;
};

DecisionSignal decision_signal(const Decision& decision);
DeliberationReport reflect(const std::vector<Decision>& decisions);

// The same report taken one decision at a time, in any order, so that a
// ledger's decisions need not all be held at once: `reflect(ds)` is a
// Reflection given each of `ds`, then finished.
class Reflection {
 public:
  void add(const Decision& decision);
  DeliberationReport finish() &&;

 private:
  std::map<std::string, SessionReflection, std::less<>> groups_;  // byte order of the session id
  std::uint64_t decisions_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t engaged_ = 0;
  std::uint64_t provenance_ = 0;
  std::uint64_t reviewed_ = 0;
  std::uint64_t reviewed_reasoned_ = 0;
};

// Both are only ever given out as generic values (keys byte-sorted when written).
nlohmann::json to_value(const DecisionSignal& signal);
nlohmann::json to_value(const DeliberationReport& report);

}  // namespace dadid::protocol
