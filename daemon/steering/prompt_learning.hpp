#pragma once

// Prompt learning: the developer's corrections of how their prompts were
// scored ("too harsh", "too kind", "agree"), turned into a small register of
// learned adjustments once enough corrections for one band point the same
// way. Pure; the route reads the corrections and dismissed ids and answers
// with the register as is.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/store/prompt_calibration_store.hpp"

namespace dadid::daemon::prompt_learning {

// Corrections one direction needs before anything is learned.
inline constexpr std::uint64_t kMinSupporting = 5;

struct LearnedInference {
  // "{band}:{direction}", the key under which it can be dismissed.
  std::string id;
  std::string band;
  // "too_harsh" or "too_kind".
  std::string direction;
  std::string statement;
  std::string evidence_line;
  std::uint64_t supporting = 0;
  std::uint64_t opposing = 0;
  // Points the band's scores move; 0 when dismissed.
  std::int64_t score_adjustment = 0;
  // The supporting corrections, oldest first.
  std::vector<store::PromptCalibration> citations;
  bool dismissed = false;
  friend bool operator==(const LearnedInference&, const LearnedInference&) = default;
};
DADID_JSON_RECORD(LearnedInference);

struct LearnedRegister {
  std::vector<LearnedInference> active;
  std::vector<LearnedInference> dismissed;
  // Band to the adjustment of its active inference, byte order.
  std::map<std::string, std::int64_t> adjustments;
  std::uint64_t corrections_considered = 0;
  std::uint64_t min_supporting = kMinSupporting;
  friend bool operator==(const LearnedRegister&, const LearnedRegister&) = default;
};
DADID_JSON_RECORD(LearnedRegister);

LearnedRegister derive(std::span<const store::PromptCalibration> corrections,
                       const std::set<std::string, std::less<>>& dismissed_ids);

}  // namespace dadid::daemon::prompt_learning
