#pragma once

// Answers "does anything after this turn hold a constraint?" for many turns
// at once: each turn is tested once (did it run a gate, did it touch a test,
// spec, CI or rules path), then every question is a lookup in the turns
// sorted by seq with a suffix flag.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/steering/gates.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {

class HeldIndex {
 public:
  // Built one turn at a time (`add`, then `seal` before any question): it
  // keeps each turn's seq and one flag, not the turn.
  HeldIndex() = default;
  explicit HeldIndex(std::span<const turns::DerivedTurn> turns);
  // With each turn's gates already known (`gates[i]` of `turns[i]`).
  HeldIndex(std::span<const turns::DerivedTurn> turns, std::span<const gates::TurnGates> gates);

  // The next turn, with its gates.
  void add(const turns::DerivedTurn& turn, const gates::TurnGates& gates);
  void seal();

  // Fewer than two turns have a greater seq, or one of them holds.
  bool held_after(std::int64_t seq) const;

  // The turn ran a review gate or touched a scaffold path.
  static bool holds(const turns::DerivedTurn& turn);
  // A path with a test, spec, CI or rules-file segment.
  static bool is_scaffold_path(std::string_view path);

 private:
  // (seq, any turn at or after this position holds), by ascending seq.
  std::vector<std::pair<std::int64_t, bool>> sorted_;
};

}  // namespace dadid::daemon::steering
