#pragma once

// The steering detectors: pure functions of one session's derived turns,
// each yielding the findings of one kind. Detectors that judge the
// developer's own prompts read the authored human prompts of the scoring
// code; the others read every "user" turn, whoever wrote it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/held_index.hpp"
#include "daemon/steering/signals.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering::detectors {

using Turns = std::span<const turns::DerivedTurn>;

std::optional<SteeringSignal> detect_vague_opener(Turns turns);
std::vector<SteeringSignal> detect_prompt_duplication(Turns turns);
std::vector<SteeringSignal> detect_correction_spiral(Turns turns);
std::vector<SteeringSignal> detect_handed_off_decisions(Turns turns);

namespace files {
std::vector<SteeringSignal> detect_file_thrash(Turns turns);
}  // namespace files

namespace constraints {
std::vector<SteeringSignal> detect_repeated_constraint(Turns turns);
std::vector<SteeringSignal> detect_constraint_missing_scaffold(Turns turns);
// Fewer than two turns come after `seq`, or one of them ran a review gate or
// touched a test, spec, CI or rules path.
bool is_held_after(Turns turns, std::int64_t seq);
}  // namespace constraints

namespace errors {
std::vector<SteeringSignal> detect_error_dump(Turns turns);
// A prompt that is a pasted trace with almost no words of its own.
bool is_pasted_error(std::string_view text);
}  // namespace errors

namespace session_end {
std::optional<SteeringSignal> detect_scope_creep(Turns turns);
std::optional<SteeringSignal> detect_abandoned_session(Turns turns);
// The lower-cased, trimmed text starts with a marker or holds a space and a
// marker.
bool contains_marker(std::string_view text, std::span<const std::string_view> markers);
}  // namespace session_end

// Each detector as a fold over one session read in order, so a session is
// analysed as its turns arrive: `add` takes every turn, `add_prompt` the
// authored human prompts (the human ones of classified_prompt_turns) in
// order. A fold keeps what its findings need, never the turns.
namespace folds {

using turns::DerivedTurn;

// Whether the turn at a 0-based position (in the order turns were added)
// has `opener` as its summary.
using SameAsOpener = std::function<bool(std::size_t position, std::string_view opener)>;

class VagueOpener {
 public:
  void add(const DerivedTurn& turn, bool human_prompt);
  // The finding points at the first turn whose summary is the opener's:
  // an earlier turn whose summary hashes as the opener's is checked with
  // `same`, in order; else the opener itself.
  std::optional<SteeringSignal> finish(const SameAsOpener& same) const;

 private:
  struct Earlier {
    std::size_t hash = 0;
    std::size_t position = 0;
    std::int64_t seq = 0;
  };
  std::vector<Earlier> earlier_;
  std::size_t position_ = 0;
  std::optional<std::string> opener_;
  std::int64_t opener_seq_ = 0;
};

class PromptDuplication {
 public:
  void add(const DerivedTurn& turn);
  std::vector<SteeringSignal> signals;

 private:
  std::optional<std::string> previous_;
};

class CorrectionSpiral {
 public:
  void add(const DerivedTurn& turn);
  std::vector<SteeringSignal> signals;

 private:
  int counter_ = 0;
};

class HandedOffDecisions {
 public:
  void add(const DerivedTurn& turn);
  std::vector<SteeringSignal> signals;
};

class FileThrash {
 public:
  void add(const DerivedTurn& turn);
  std::vector<SteeringSignal> signals;

 private:
  std::unordered_map<std::string, std::uint64_t> touches_;
};

// The repeated-constraint findings as prompts arrive, and the constraints
// stated once that nothing later holds, once the session is whole.
class Constraints {
 public:
  void add_prompt(const DerivedTurn& prompt);
  bool any() const { return !stated_.empty(); }
  std::vector<SteeringSignal> repeated;
  std::vector<SteeringSignal> missing_scaffold(const HeldIndex& held) const;

 private:
  struct Stated {
    std::int64_t seq = 0;  // the first prompt that states it
    std::string wording;   // as that prompt words it
    std::uint64_t count = 0;
  };
  std::map<std::string, Stated, std::less<>> stated_;  // byte order of the keys
};

class ErrorDump {
 public:
  void add_prompt(const DerivedTurn& prompt);
  std::vector<SteeringSignal> signals;
};

class ScopeCreep {
 public:
  void add(const DerivedTurn& turn);
  void add_prompt(const DerivedTurn& prompt);
  std::optional<SteeringSignal> finish() const;

 private:
  bool ended_ = false;
  bool decided_ = false;
  std::size_t prompts_ = 0;
  std::size_t additions_ = 0;
  std::int64_t last_ = 0;
};

class AbandonedSession {
 public:
  void add(const DerivedTurn& turn);
  std::optional<SteeringSignal> finish() const;

 private:
  bool ended_ = false;
  std::optional<std::int64_t> last_run_;
  bool last_run_failed_ = false;
  bool only_stops_after_ = true;
};

}  // namespace folds

}  // namespace dadid::daemon::steering::detectors
