#pragma once

// The reveal retrospective, computed in memory from the history rows: which
// areas the developer touches and checks, which prompts they keep repeating,
// which decisions they argued, and how long the agent works unattended.
// Pure; nothing of it is stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/reveal/history.hpp"

namespace dadid::daemon::reveal::analysis {

struct Corpus {
  std::uint64_t sessions = 0;
  std::uint64_t prompts = 0;
  std::uint64_t actions = 0;
  friend bool operator==(const Corpus&, const Corpus&) = default;
};
DADID_JSON_RECORD(Corpus);

struct Helm {
  std::uint64_t scored = 0;
  std::int64_t score_sum = 0;
  friend bool operator==(const Helm&, const Helm&) = default;
};
DADID_JSON_RECORD(Helm);

struct Area {
  std::string area;
  std::uint64_t touches = 0;
  std::uint64_t sessions = 0;
  std::uint64_t checked_sessions = 0;
  friend bool operator==(const Area&, const Area&) = default;
};
DADID_JSON_RECORD(Area);

struct Occurrence {
  std::string session_id;
  std::string repo;
  std::string at;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};
DADID_JSON_RECORD(Occurrence);

struct Correction {
  std::uint64_t count = 0;
  std::string quote;
  std::vector<Occurrence> occurrences;  // the 3 newest, newest first
  friend bool operator==(const Correction&, const Correction&) = default;
};
DADID_JSON_RECORD(Correction);

struct Decided {
  std::string id;
  std::string claim;
  std::string constraint;
  std::string at;
  friend bool operator==(const Decided&, const Decided&) = default;
};
DADID_JSON_RECORD(Decided);

struct Run {
  std::string session_id;
  std::uint64_t actions = 0;
  std::string started_at;
  friend bool operator==(const Run&, const Run&) = default;
};
DADID_JSON_RECORD(Run);

struct Attention {
  std::uint64_t unwatched_runs = 0;
  std::uint64_t total_runs = 0;
  std::vector<Run> longest;
  friend bool operator==(const Attention&, const Attention&) = default;
};
DADID_JSON_RECORD(Attention);

struct Analysis {
  Corpus corpus;
  Helm helm;
  std::vector<Area> checkpoints;
  std::vector<Correction> corrections;
  std::vector<Decided> decisions;
  Attention attention;
  friend bool operator==(const Analysis&, const Analysis&) = default;
};
DADID_JSON_RECORD(Analysis);

inline constexpr std::size_t kMaxAreas = 8;
inline constexpr std::size_t kMaxCorrections = 5;
inline constexpr std::size_t kMaxDecided = 5;
inline constexpr std::size_t kMaxRuns = 5;
// Prompts with one key that make a correction, and occurrences quoted.
inline constexpr std::size_t kCorrectionRepeats = 3;
// Actions in a run the developer did not watch.
inline constexpr std::uint64_t kUnwatchedRunActions = 10;
// Characters of a clipped quote, the ellipsis included.
inline constexpr std::size_t kClipChars = 240;

// White-space runs collapsed to one blank, ends trimmed; past 240 characters
// the first 239 (trailing white space removed) and "…".
std::string clip(std::string_view text);

// The grouping key of a prompt: alphanumeric characters lowered (full
// Unicode), every other run one blank, trimmed.
std::string correction_key(std::string_view text);

Analysis analyze(const std::vector<history::PromptRow>& prompts, const std::vector<history::ActionRow>& actions,
                 const std::vector<history::DecisionRow>& decisions, const std::vector<std::int64_t>& turn_scores);

// What follows from the prompts and actions alone (no helm, no decisions),
// and that with the decisions and turn scores added: `analyze` in two steps.
Analysis analyze_history(const std::vector<history::PromptRow>& prompts,
                         const std::vector<history::ActionRow>& actions);
Analysis with_judged(Analysis history, const std::vector<history::DecisionRow>& decisions,
                     const std::vector<std::int64_t>& turn_scores);

}  // namespace dadid::daemon::reveal::analysis
