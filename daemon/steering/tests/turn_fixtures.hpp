/*
 * Builds DerivedTurn values so that a steering table can be written as a short list of calls. Each
 * wrapper goes through turn, which fills in the sequence, kind, role and summary, and then sets
 * only the extra field its kind calls for. The observation time is one fixed instant for all of
 * them, so turns differ in order only by seq, and numbered can assign that for a whole list at
 * once.
 */
#pragma once

// Small builders of derived turns for the steering tables: each names the
// event kind, and the role follows from it as the turn derivation sets it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering::testing {

using protocol::AgentSessionEventKind;
using protocol::Authorship;
using turns::DerivedTurn;

inline DerivedTurn turn(std::int64_t seq, AgentSessionEventKind kind, std::string summary = {}) {
  DerivedTurn t;
  t.seq = seq;
  t.kind = kind;
  t.role = turns::role_of(kind);
  t.summary = std::move(summary);
  t.observed_at = "2026-03-01T10:00:00.000Z";
  return t;
}

// Leaving who out gives a human prompt; pass nullopt to get one with no authorship at all.
inline DerivedTurn prompt(std::int64_t seq, std::string text, std::optional<Authorship> who = Authorship::kHuman) {
  auto t = turn(seq, AgentSessionEventKind::kTaskPrompt, std::move(text));
  t.authorship = who;
  return t;
}
inline DerivedTurn assistant(std::int64_t seq, std::string text = "on it") {
  return turn(seq, AgentSessionEventKind::kAssistantMessage, std::move(text));
}
inline DerivedTurn tool(std::int64_t seq, std::string summary, std::vector<std::string> files = {}) {
  auto t = turn(seq, AgentSessionEventKind::kToolCall, std::move(summary));
  t.files_touched = std::move(files);
  return t;
}
inline DerivedTurn touch(std::int64_t seq, std::vector<std::string> files) {
  auto t = turn(seq, AgentSessionEventKind::kFileTouch, "edit");
  t.files_touched = std::move(files);
  return t;
}
inline DerivedTurn command(std::int64_t seq, std::int64_t exit_code, std::string summary = "exit") {
  auto t = turn(seq, AgentSessionEventKind::kCommandResult, std::move(summary));
  t.exit_code = exit_code;
  return t;
}
inline DerivedTurn test_run(std::int64_t seq, bool passed) {
  auto t = turn(seq, AgentSessionEventKind::kTestResult, passed ? "tests passed" : "tests failed");
  t.test_passed = passed;
  return t;
}
inline DerivedTurn stop(std::int64_t seq) { return turn(seq, AgentSessionEventKind::kStop, "stop"); }

// Numbers the turns 1, 2, ... in order.
inline std::vector<DerivedTurn> numbered(std::vector<DerivedTurn> turns) {
  // Any seq given to a builder is overwritten, so prompt(0, ...) followed by stop(0) comes out as
  // 1 and 2.
  std::int64_t seq = 0;
  for (auto& t : turns) t.seq = ++seq;
  return turns;
}

}  // namespace dadid::daemon::steering::testing
