/*
 * Folds session events into turns and renders a turn as a JSON row. derive_turns walks the event
 * span and passes each event with its 1-based place to derive_turn, which takes the role from
 * role_of; turn_row then writes part of the turn. No state is kept between calls, so a caller of
 * derive_turn must supply the true position itself.
 */
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::turns {

using protocol::AgentSessionEventKind;

std::string_view role_of(AgentSessionEventKind kind) {
  switch (kind) {
    case AgentSessionEventKind::kTaskPrompt:
    case AgentSessionEventKind::kUserDecision: return "user";
    case AgentSessionEventKind::kPlan:
    case AgentSessionEventKind::kAssistantMessage: return "assistant";
    case AgentSessionEventKind::kToolCall:
    case AgentSessionEventKind::kCommandResult:
    case AgentSessionEventKind::kTestResult:
    case AgentSessionEventKind::kFileTouch: return "tool";
    case AgentSessionEventKind::kStop: return "other";
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "other";
}

DerivedTurn derive_turn(const protocol::AgentSessionEvent& e, std::int64_t seq) {
  DerivedTurn t;
  t.seq = seq;
  t.role = role_of(e.kind);
  t.kind = e.kind;
  t.summary = e.summary.value_or(std::string());
  t.observed_at = e.observed_at;
  t.files_touched = e.files_touched;
  t.exit_code = e.exit_code;
  t.test_passed = e.test_passed;
  if (e.authorship) t.authorship = e.authorship->authorship;
  return t;
}

DerivedTurn derive_turn(protocol::AgentSessionEvent&& e, std::int64_t seq) {
  DerivedTurn t;
  t.seq = seq;
  t.role = role_of(e.kind);
  t.kind = e.kind;
  // Calling value_or on the moved optional moves the string out instead of copying it.
  t.summary = std::move(e.summary).value_or(std::string());
  t.observed_at = std::move(e.observed_at);
  t.files_touched = std::move(e.files_touched);
  t.exit_code = e.exit_code;
  t.test_passed = e.test_passed;
  if (e.authorship) t.authorship = e.authorship->authorship;
  return t;
}

std::vector<DerivedTurn> derive_turns(std::span<const protocol::AgentSessionEvent> events, std::size_t skip) {
  std::vector<DerivedTurn> out;
  // Also keeps the unsigned subtraction below from wrapping, as 5 events with a skip of 9 would.
  if (skip >= events.size()) return out;
  out.reserve(events.size() - skip);
  // With 5 events and a skip of 3, the turns get seq 4 and 5.
  for (std::size_t i = skip; i < events.size(); ++i) out.push_back(derive_turn(events[i], static_cast<std::int64_t>(i) + 1));
  return out;
}

std::vector<DerivedTurn> derive_all_turns(std::span<const protocol::AgentSessionEvent> events) {
  return derive_turns(events, 0);
}

nlohmann::json turn_row(const DerivedTurn& turn) {
  nlohmann::json row = nlohmann::json::object();
  row["at"] = turn.observed_at;
  if (turn.authorship) row["authorship"] = std::string(json::to_wire(*turn.authorship));
  row["kind"] = std::string(turn.role);
  row["seq"] = turn.seq;
  row["summary"] = turn.summary;
  return row;
}

}  // namespace dadid::daemon::turns
