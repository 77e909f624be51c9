/*
 * Finds which review gates a session ran and where several of them do the same job. A tool turn is
 * reduced to its shell command, the lowered command is matched against a fixed table, and
 * Discovery tallies the resulting gates turn by turn. Once all turns are in, finish() hands out
 * the gates and groups them by class into overlaps. One discover() works out the gates of each
 * turn itself, while the other takes them ready made, in the same order as the turns. The records
 * at the end fix the JSON member names of the results.
 */
#include "daemon/steering/gates.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "dadid_json/reader.hpp"
#include "dadid_json/utf8.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/steering/detector_text.hpp"

namespace dadid::daemon::steering::gates {

namespace {

// Ties a lower-case text to look for to the gate name reported for it. Several patterns may report
// the same gate.
struct GateRow {
  std::string_view pattern;
  std::string_view gate;
  GateClass gate_class;
};

// Row order is the order in which a turn's gates are listed. Patterns must be lower case, because
// the command is lowered before the search.
constexpr std::array<GateRow, 26> kGateTable = {{
    {"cargo nextest", "cargo nextest", GateClass::kTests},
    {"cargo test", "cargo test", GateClass::kTests},
    {"pytest", "pytest", GateClass::kTests},
    {"vitest", "vitest", GateClass::kTests},
    {"jest", "jest", GateClass::kTests},
    {"npm test", "npm test", GateClass::kTests},
    {"pnpm test", "pnpm test", GateClass::kTests},
    {"yarn test", "yarn test", GateClass::kTests},
    {"go test", "go test", GateClass::kTests},
    {"tsc", "tsc", GateClass::kTypes},
    {"mypy", "mypy", GateClass::kTypes},
    {"pyright", "pyright", GateClass::kTypes},
    {"cargo clippy", "cargo clippy", GateClass::kLint},
    {"clippy", "cargo clippy", GateClass::kLint},
    {"eslint", "eslint", GateClass::kLint},
    {"npm run lint", "eslint", GateClass::kLint},
    {"ruff", "ruff", GateClass::kLint},
    {"golangci-lint", "golangci-lint", GateClass::kLint},
    {"biome lint", "biome lint", GateClass::kLint},
    {"oxlint", "oxlint", GateClass::kLint},
    {"cargo fmt", "cargo fmt", GateClass::kFormat},
    {"rustfmt", "cargo fmt", GateClass::kFormat},
    {"prettier", "prettier", GateClass::kFormat},
    {"cargo audit", "cargo audit", GateClass::kSecurity},
    {"npm audit", "npm audit", GateClass::kSecurity},
    {"gitleaks", "gitleaks", GateClass::kSecurity},
}};

// Compared with the tool name after it is lowered and stripped of outer punctuation, so entries
// must be in that form.
constexpr std::array<std::string_view, 10> kShellTools = {
    "sh",    "zsh",      "bash",        "exec",           "shell",
    "terminal", "run_command", "local_shell", "execute_command", "run_terminal_cmd"};

// Besides the names, its size serves overlaps_in as the number of gate classes.
constexpr auto kGateClassName = json_enum(GateClass{});

bool is_word_char(char32_t cp) { return cp == U'_' || unicode::is_alphanumeric(cp); }

// The code point that ends just before byte `end` (end > 0).
char32_t code_point_before(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to a lead byte, at most four bytes in all, the
  // longest UTF-8 sequence.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto step = json::decode_utf8(text, start);
  // The decoded character must end exactly at `end`. Otherwise the bytes are malformed and the
  // replacement character stands in, which does not glue.
  if (step.length == end - start) return step.code_point;
  return U'\uFFFD';
}

char32_t code_point_at(std::string_view text, std::size_t begin) {
  const auto step = json::decode_utf8(text, begin);
  return step.length == 0 ? U'\uFFFD' : step.code_point;
}

// A gate pattern's neighbour: a letter, digit or one of - . / _ glues the
// pattern into a longer name ('jest-cli', 'my_tsc', '.bin/tsc').
bool glues(char32_t cp) { return cp == U'-' || cp == U'.' || cp == U'/' || cp == U'_' || unicode::is_alphanumeric(cp); }

// Traced: "pnpm test" holds "npm test" at byte 1, but the "p" before it glues, so only the pnpm
// row matches. In "jest-cli && jest" the first hit is glued by "-" and the second one counts.
bool occurs_as_command(std::string_view command, std::string_view pattern) {
  for (std::size_t pos = command.find(pattern); pos != std::string_view::npos;
       pos = command.find(pattern, pos + pattern.size())) {
    const std::size_t end = pos + pattern.size();
    if (pos > 0 && glues(code_point_before(command, pos))) continue;
    if (end < command.size() && glues(code_point_at(command, end))) continue;
    return true;
  }
  return false;
}

// Strips every character that is neither alphanumeric nor "_" from both ends.
std::string_view strip_to_word(std::string_view token) {
  std::size_t begin = 0;
  std::size_t end = token.size();
  // "[Bash]:" becomes "Bash". Marks inside the token stay, and a token with no word character ends
  // up empty.
  while (begin < end) {
    const auto step = json::decode_utf8(token, begin);
    if (step.length != 0 && is_word_char(step.code_point)) break;
    begin += step.length == 0 ? step.invalid : step.length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) --start;
    const auto step = json::decode_utf8(token, start);
    // A malformed tail fails the length test and is dropped like punctuation.
    if (step.length == end - start && is_word_char(step.code_point)) break;
    end = start;
  }
  return token.substr(begin, end - begin);
}

// The "command" (else "cmd") string of a JSON object argument. Any value
// deeper than the reader's cap fails the read, as does trailing text.
std::optional<std::string> command_from_json(std::string_view argument) {
  json::Reader r(argument, json::Reader::Mode::kText);
  if (!r.begin_object()) return std::nullopt;
  std::optional<std::string> command;
  std::optional<std::string> cmd;
  bool first = true;
  std::string_view key;
  for (;;) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::kError) return std::nullopt;
    if (step == json::Reader::Step::kEnd) break;
    // Both names are collected, since the choice between them can be made only after the last
    // member.
    auto* slot = key == "command" ? &command : key == "cmd" ? &cmd : nullptr;
    if (slot != nullptr && r.peek() == json::Reader::Type::kString) {
      std::string value;
      if (!r.read_string(value)) return std::nullopt;
      *slot = std::move(value);
      continue;
    }
    // A later member of the same name replaces an earlier one.
    if (slot != nullptr) slot->reset();
    std::string_view ignored;
    // Captured only to move the reader past the value.
    if (!r.capture_value(ignored)) return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  // "command" wins over "cmd" in whichever order they came.
  if (command) return command;
  return cmd;
}

}  // namespace

std::optional<std::string> executed_command(const turns::DerivedTurn& turn) {
  // Text that merely mentions a command is no run, so both the kind and the role must say that a
  // tool was called.
  if (turn.kind != protocol::AgentSessionEventKind::kToolCall || turn.role != "tool") return std::nullopt;
  const std::string_view summary = unicode::trim_white_space(turn.summary);
  if (summary.empty()) return std::nullopt;
  // The first token ends at the first white space.
  std::size_t token_end = 0;
  while (token_end < summary.size()) {
    const auto step = json::decode_utf8(summary, token_end);
    if (step.length != 0 && unicode::is_white_space(step.code_point)) break;
    token_end += step.length == 0 ? step.invalid : step.length;
  }
  // The summary is read as a tool name followed by its argument: "Bash: cargo test" gives "bash"
  // and "cargo test".
  const std::string tool = detectors::text::lower(strip_to_word(summary.substr(0, token_end)));
  if (std::ranges::find(kShellTools, std::string_view(tool)) == kShellTools.end()) return std::nullopt;
  const std::string_view argument = unicode::trim_white_space(summary.substr(token_end));
  // An argument that opens with a brace but cannot be read as JSON yields nothing; it is not taken
  // as a raw command.
  if (argument.starts_with('{')) return command_from_json(argument);
  // A shell tool without an argument gives an empty string, not nullopt; no gate pattern matches
  // it.
  return std::string(argument);
}

TurnGates executed_gates(const turns::DerivedTurn& turn) {
  TurnGates out;
  const auto command = executed_command(turn);
  if (!command) return out;
  const std::string lower = detectors::text::lower(*command);
  for (const auto& row : kGateTable) {
    // "cargo clippy" fits two rows with the same gate. Skipping a gate already listed keeps it to
    // one entry per turn, however often the command runs it.
    if (std::ranges::any_of(out, [&](const auto& g) { return g.first == row.gate; })) continue;
    if (occurs_as_command(lower, row.pattern)) out.emplace_back(row.gate, row.gate_class);
  }
  return out;
}

std::string spell(std::uint64_t n) {
  constexpr std::array<std::string_view, 10> kNames = {"zero", "one", "two",   "three", "four",
                                                       "five", "six", "seven", "eight", "nine"};
  // Zero to nine are spelled out; from 10 on the digits are used.
  if (n < kNames.size()) return std::string(kNames[n]);
  return std::to_string(n);
}

ReviewGates discover(std::span<const turns::DerivedTurn> turns) {
  std::vector<TurnGates> gates;
  gates.reserve(turns.size());
  for (const auto& t : turns) gates.push_back(executed_gates(t));
  return discover(turns, gates);
}

void Discovery::add(const turns::DerivedTurn& turn, const TurnGates& gates) {
  for (const auto& [name, gate_class] : gates) {
    auto it = seen_.find(name);
    if (it == seen_.end()) {
      // The first sighting fixes first_turn, so turns must be added in session order. As
      // executed_gates lists a gate once per turn, runs counts turns, not single invocations.
      seen_.emplace(std::string(name), ReviewGate{std::string(name), gate_class, 1, turn.seq});
    } else {
      ++it->second.runs;
    }
  }
}

// Callable only on an expiring object, because the gates are moved out of seen_.
ReviewGates Discovery::finish() && {
  ReviewGates out;
  for (auto& [name, gate] : seen_) out.gates.push_back(std::move(gate));
  out.overlaps = overlaps_in(out.gates);
  return out;
}

ReviewGates discover(std::span<const turns::DerivedTurn> turns, std::span<const TurnGates> gates) {
  Discovery discovery;
  // Stops at the shorter of the two spans, so turns without a gates entry are not counted.
  for (std::size_t i = 0; i < turns.size() && i < gates.size(); ++i) discovery.add(turns[i], gates[i]);
  return std::move(discovery).finish();
}

std::vector<GateOverlap> overlaps_in(std::span<const ReviewGate> gates) {
  std::vector<GateOverlap> out;
  for (std::size_t c = 0; c < kGateClassName.wire.size(); ++c) {
    // Relies on the enumerators running from 0 without gaps, in step with the wire names.
    const auto gate_class = static_cast<GateClass>(c);
    std::vector<std::string> names;
    for (const auto& g : gates) {
      if (g.gate_class == gate_class) names.push_back(g.gate);
    }
    // A class with one gate or none has no overlap.
    if (names.size() < 2) continue;
    const auto n = names.size();
    // Formatted before names is moved below. With eslint, ruff and oxlint, n is 3 and the text
    // speaks of "three gates" and "two rituals".
    std::string detail = fmt::format("{} gates here catch the same class of problem ({}) \xE2\x80\x94 one gate, {} rituals.",
                                     spell(n), fmt::join(names, ", "), spell(n - 1));
    out.push_back({gate_class, std::move(names), std::move(detail)});
  }
  return out;
}

namespace {
// The strings are the names readers of the JSON see, and they differ from the fields in places:
// gate_class is written as "class", first_turn as "firstTurn".
constexpr auto kReviewGate = json::record<ReviewGate>("ReviewGate", json::required("gate", &ReviewGate::gate),
                                                      json::required("class", &ReviewGate::gate_class),
                                                      json::required("runs", &ReviewGate::runs),
                                                      json::required("firstTurn", &ReviewGate::first_turn));
constexpr auto kGateOverlap = json::record<GateOverlap>("GateOverlap",
                                                        json::required("class", &GateOverlap::gate_class),
                                                        json::required("gates", &GateOverlap::gates),
                                                        json::required("detail", &GateOverlap::detail));
constexpr auto kReviewGates = json::record<ReviewGates>("ReviewGates",
                                                        json::required("gates", &ReviewGates::gates),
                                                        json::required("overlaps", &ReviewGates::overlaps));
}  // namespace

DADID_JSON_RECORD_IMPL(ReviewGate, kReviewGate)
DADID_JSON_RECORD_IMPL(GateOverlap, kGateOverlap)
DADID_JSON_RECORD_IMPL(ReviewGates, kReviewGates)

}  // namespace dadid::daemon::steering::gates
