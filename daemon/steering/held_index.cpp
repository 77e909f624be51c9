/*
 * Tests each turn once, for a review gate run or a scaffold path touched, then answers questions
 * about later turns by binary search. The constructors feed every turn through add and finish with
 * seal. A caller using add directly must call seal before held_after, which needs the sorted order
 * and the suffix flags.
 */
#include "daemon/steering/held_index.hpp"

#include <algorithm>
#include <array>

#include "daemon/base/unicode.hpp"
#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/gates.hpp"

namespace dadid::daemon::steering {

HeldIndex::HeldIndex(std::span<const turns::DerivedTurn> turns) : HeldIndex(turns, {}) {}

HeldIndex::HeldIndex(std::span<const turns::DerivedTurn> turns, std::span<const gates::TurnGates> gates) {
  sorted_.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // A turn past the end of gates has its gates worked out here; the one-argument constructor
    // relies on this by passing none.
    if (i < gates.size()) add(turns[i], gates[i]);
    else add(turns[i], gates::executed_gates(turns[i]));
  }
  seal();
}

void HeldIndex::add(const turns::DerivedTurn& turn, const gates::TurnGates& gates) {
  sorted_.emplace_back(turn.seq, !gates.empty() || std::ranges::any_of(turn.files_touched, is_scaffold_path));
}

void HeldIndex::seal() {
  std::ranges::stable_sort(sorted_, {}, &std::pair<std::int64_t, bool>::first);
  bool any = false;
  for (auto it = sorted_.rbegin(); it != sorted_.rend(); ++it) {
    // Walking back from the last turn, own flags no, yes, no become yes, yes, no.
    any = any || it->second;
    it->second = any;
  }
}

bool HeldIndex::held_after(std::int64_t seq) const {
  const auto it = std::ranges::upper_bound(sorted_, seq, {}, &std::pair<std::int64_t, bool>::first);
  const auto later = static_cast<std::size_t>(sorted_.end() - it);
  // upper_bound skips turns with an equal seq. Testing the count first also keeps the end iterator
  // from being dereferenced.
  return later < 2 || it->second;
}

bool HeldIndex::holds(const turns::DerivedTurn& turn) {
  if (std::ranges::any_of(turn.files_touched, is_scaffold_path)) return true;
  return !gates::executed_gates(turn).empty();
}

bool HeldIndex::is_scaffold_path(std::string_view path) {
  constexpr std::array<std::string_view, 14> kSegments = {
      "test",      "spec",       "tests",     "specs",      ".github",       "__tests__",   "claude.md",
      "agents.md", ".eslintrc",  "ruff.toml", "biome.json", "clippy.toml",   ".cursorrules", "rustfmt.toml"};
  constexpr std::array<std::string_view, 4> kInfixes = {"_test.", ".test.", "_spec.", ".spec."};
  const std::string lower = detectors::text::lower(path);
  std::string_view rest = lower;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // With no slash left, substr takes the whole rest, so the last segment is tested too.
    const std::string_view segment = rest.substr(0, slash);
    if (std::ranges::find(kSegments, segment) != kSegments.end()) return true;
    if (std::ranges::any_of(kInfixes, [&](auto i) { return segment.find(i) != std::string_view::npos; })) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace dadid::daemon::steering
