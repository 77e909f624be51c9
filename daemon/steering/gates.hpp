#pragma once

// Review gates: the checking tools (tests, type checkers, linters,
// formatters, security scanners) the agent ran through its shell tool, and
// the classes of problem more than one of them checks.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering::gates {

enum class GateClass { kTests, kTypes, kLint, kFormat, kSecurity };
constexpr auto json_enum(GateClass) {
  return json::enum_spec("GateClass", "tests", "types", "lint", "format", "security");
}

struct ReviewGate {
  std::string gate;
  GateClass gate_class = GateClass::kTests;
  // Turns in which the gate ran.
  std::uint64_t runs = 0;
  std::int64_t first_turn = 0;
  friend bool operator==(const ReviewGate&, const ReviewGate&) = default;
};
DADID_JSON_RECORD(ReviewGate);

struct GateOverlap {
  GateClass gate_class = GateClass::kTests;
  // Byte order.
  std::vector<std::string> gates;
  std::string detail;
  friend bool operator==(const GateOverlap&, const GateOverlap&) = default;
};
DADID_JSON_RECORD(GateOverlap);

struct ReviewGates {
  // Byte order of the gate name.
  std::vector<ReviewGate> gates;
  // GateClass order.
  std::vector<GateOverlap> overlaps;
  friend bool operator==(const ReviewGates&, const ReviewGates&) = default;
};
DADID_JSON_RECORD(ReviewGates);

// The shell command a tool-call turn ran: the argument after a shell tool's
// name, or the "command" (else "cmd") string of a JSON argument. An argument
// that does not read as JSON within the reader's nesting cap has none.
std::optional<std::string> executed_command(const turns::DerivedTurn& turn);

// The gates the turn's command ran, each once, in gate-table order.
using TurnGates = std::vector<std::pair<std::string_view, GateClass>>;
TurnGates executed_gates(const turns::DerivedTurn& turn);

// "zero" to "nine", then the decimal digits.
std::string spell(std::uint64_t n);

// `discover` one turn at a time: the gates seen so far, not the turns.
class Discovery {
 public:
  // The next turn with its gates.
  void add(const turns::DerivedTurn& turn, const TurnGates& gates);
  ReviewGates finish() &&;

 private:
  std::map<std::string, ReviewGate, std::less<>> seen_;
};

ReviewGates discover(std::span<const turns::DerivedTurn> turns);
// With each turn's gates already known (`gates[i]` of `turns[i]`).
ReviewGates discover(std::span<const turns::DerivedTurn> turns, std::span<const TurnGates> gates);

std::vector<GateOverlap> overlaps_in(std::span<const ReviewGate> gates);

}  // namespace dadid::daemon::steering::gates
