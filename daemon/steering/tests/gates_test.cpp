// Review gates, cadence and steering state.

#include <gtest/gtest.h>

#include "daemon/steering/gates.hpp"
#include "daemon/steering/steering.hpp"
#include "turn_fixtures.hpp"

namespace dadid::daemon::steering {
namespace {

using namespace testing;
using gates::GateClass;

// Keeps the order executed_gates returns, which is not the order in the command: "npm run lint &&
// npm test" lists npm test before eslint.
std::vector<std::string> gate_names(const DerivedTurn& t) {
  std::vector<std::string> out;
  for (const auto& [name, cls] : gates::executed_gates(t)) out.emplace_back(name);
  return out;
}

// nested_arrays(2) gives "[[]]". Inside the arguments a depth of 20 still parses, while 200 yields
// no command.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReviewGates, CommandsAndGates) {
  struct Case {
    std::string summary;
    std::optional<std::string> command;
    std::vector<std::string> gates;
  };
  // With JSON arguments the last of two equal keys counts, and a "command" that is not a string
  // gives way to "cmd"; broken JSON, or text after it, yields no command. Gate names match as
  // whole words in any case. A letter, also a non-ASCII one, an underscore, a hyphen or a slash
  // next to the name stops the match, so jest-cli, my_tsc and .bin/tsc run no gate, while the
  // parenthesis in "(tsc --noEmit)" does no harm.
  const std::vector<Case> cases = {
      {"Bash: cargo test -p core", "cargo test -p core", {"cargo test"}},
      {"Read: Cargo.toml", std::nullopt, {}},
      {R"(bash {"command": "npm run lint && npm test"})", "npm run lint && npm test", {"npm test", "eslint"}},
      {R"(Bash {"command": "pytest", )", std::nullopt, {}},
      {R"(bash {"command": 5, "cmd": "pytest -q"})", "pytest -q", {"pytest"}},
      {R"(bash {"command": "pytest", "command": null, "cmd": "mypy ."})", "mypy .", {"mypy"}},
      {R"(bash {"cmd": ["pytest"]})", std::nullopt, {}},
      {R"(bash {"command": "pytest"} trailing)", std::nullopt, {}},
      {R"(bash {"x": )" + nested_arrays(200) + R"(, "command": "pytest"})", std::nullopt, {}},
      {R"(bash {"x": )" + nested_arrays(20) + R"(, "command": "pytest"})", "pytest", {"pytest"}},
      {"cargo nextest run", std::nullopt, {}},
      {"sh cargo nextest run", "cargo nextest run", {"cargo nextest"}},
      {"shell cargo testify", "cargo testify", {}},
      {"`zsh` cargo clippy -- -D warnings", "cargo clippy -- -D warnings", {"cargo clippy"}},
      {"TERMINAL: npx jest", "npx jest", {"jest"}},
      {"bash jest-cli", "jest-cli", {}},
      {"bash my_tsc", "my_tsc", {}},
      {"bash ./node_modules/.bin/tsc", "./node_modules/.bin/tsc", {}},
      {"bash (tsc --noEmit)", "(tsc --noEmit)", {"tsc"}},
      {"bash CARGO FMT && Ruff check && gitleaks", "CARGO FMT && Ruff check && gitleaks",
       {"ruff", "cargo fmt", "gitleaks"}},
      {"bash \u00e9tsc; tsc\u00e9", "\u00e9tsc; tsc\u00e9", {}},
      {"run_terminal_cmd", "", {}},
      {"   ", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto t = tool(1, c.summary);
    EXPECT_EQ(gates::executed_command(t), c.command) << c.summary;
    EXPECT_EQ(gate_names(t), c.gates) << c.summary;
  }
  // Only tool calls run commands, whatever the text.
  EXPECT_EQ(gates::executed_command(command(1, 0, "Bash: cargo test")), std::nullopt);
  EXPECT_EQ(gates::executed_command(prompt(1, "Bash: cargo test")), std::nullopt);
}

TEST(ReviewGates, DiscoverCountsTurnsAndOverlaps) {
  // The turns are numbered 1 to 10 in order, so the first pytest is turn 3 and the eslint call
  // turn 10. Turn 9 runs pytest twice but adds one, as runs counts turns: 3 and 9 make 2.
  const auto got = gates::discover(numbered({prompt(0, "go"), assistant(0), tool(0, "bash pytest -x"), assistant(0),
                                             tool(0, "bash cargo test"), assistant(0), assistant(0), assistant(0),
                                             tool(0, "bash pytest a && pytest b && npx jest"),
                                             tool(0, "bash eslint . && ruff check")}));
  // Gates come back sorted by name, not by first turn: cargo test of turn 5 stands before pytest
  // of turn 3.
  ASSERT_EQ(got.gates.size(), 5u);
  EXPECT_EQ(got.gates[0], (gates::ReviewGate{"cargo test", GateClass::kTests, 1, 5}));
  EXPECT_EQ(got.gates[1], (gates::ReviewGate{"eslint", GateClass::kLint, 1, 10}));
  EXPECT_EQ(got.gates[2], (gates::ReviewGate{"jest", GateClass::kTests, 1, 9}));
  EXPECT_EQ(got.gates[3], (gates::ReviewGate{"pytest", GateClass::kTests, 2, 3}));
  EXPECT_EQ(got.gates[4], (gates::ReviewGate{"ruff", GateClass::kLint, 1, 10}));
  // A class with more than one gate gets one overlap. The last number word in its detail is the
  // gate count less one.
  ASSERT_EQ(got.overlaps.size(), 2u);
  EXPECT_EQ(got.overlaps[0].gate_class, GateClass::kTests);
  EXPECT_EQ(got.overlaps[0].gates, (std::vector<std::string>{"cargo test", "jest", "pytest"}));
  EXPECT_EQ(got.overlaps[0].detail,
            "three gates here catch the same class of problem (cargo test, jest, pytest) \xE2\x80\x94 one gate, two "
            "rituals.");
  EXPECT_EQ(got.overlaps[1].detail,
            "two gates here catch the same class of problem (eslint, ruff) \xE2\x80\x94 one gate, one rituals.");
  EXPECT_EQ(json::write(got.gates[3]), R"({"gate":"pytest","class":"tests","runs":2,"firstTurn":3})");
}

TEST(ReviewGates, Spell) {
  EXPECT_EQ(gates::spell(0), "zero");
  EXPECT_EQ(gates::spell(9), "nine");
  // Words stop at nine; from 10 on the digits are written.
  EXPECT_EQ(gates::spell(10), "10");
  EXPECT_EQ(gates::spell(18446744073709551615ULL), "18446744073709551615");
}

TEST(Cadence, CountsAndState) {
  // All six turns after the prompt are agent actions, messages included, and they form one run: 6
  // / 1 = 6.0.
  auto one_prompt = numbered({prompt(0, "fix src/a.rs"), tool(0, "Read: a"), assistant(0), tool(0, "Read: b"),
                              command(0, 0), assistant(0), assistant(0)});
  auto c = cadence_of(one_prompt);
  EXPECT_EQ(c, (Cadence{1, 6, 6.0, 6}));
  EXPECT_EQ(json::write(c), R"({"humanTurns":1,"agentActions":6,"actionsPerCheckIn":6.0,"longestUnattendedRun":6})");

  // Without a human turn the ratio is 0.0 instead of a division by zero, and the state is unknown
  // whatever the agent did. The stop counts as an action too.
  const auto no_prompt = numbered({assistant(0), tool(0, "Read: a"), stop(0)});
  c = cadence_of(no_prompt);
  EXPECT_EQ(c, (Cadence{0, 3, 0.0, 3}));
  EXPECT_EQ(analyze(no_prompt).state, SteeringState::kUnknown);
  EXPECT_EQ(analyze({}).state, SteeringState::kUnknown);

  // The message before the first prompt counts toward the three actions, giving 3 / 2 = 1.5; the
  // longest run is the two messages between the prompts.
  const auto split = cadence_of(numbered({assistant(0), prompt(0, "a"), assistant(0), assistant(0), prompt(0, "b")}));
  EXPECT_EQ(split, (Cadence{2, 3, 1.5, 2}));

  const SteeringSignal advisory{SignalKind::kFileThrash, Severity::kAdvisory, 1, ""};
  const SteeringSignal attention{SignalKind::kHandedOffDecision, Severity::kAttention, 1, ""};
  const Cadence some{1, 0, 0.0, 0};
  EXPECT_EQ(state_of(some, {}), SteeringState::kSteady);
  // One attention signal among three advisories gives drifting; it takes a second one to reach
  // needs-you.
  const std::vector<SteeringSignal> drifting = {advisory, attention, advisory, advisory};
  EXPECT_EQ(state_of(some, drifting), SteeringState::kDrifting);
  const std::vector<SteeringSignal> needs = {attention, advisory, attention};
  EXPECT_EQ(state_of(some, needs), SteeringState::kNeedsYou);
  // A default Cadence has no human turns, and that outranks the signals.
  EXPECT_EQ(state_of(Cadence{}, needs), SteeringState::kUnknown);
}

}  // namespace
}  // namespace dadid::daemon::steering
