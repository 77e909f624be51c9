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
  return "other";
}

std::vector<DerivedTurn> derive_turns(std::span<const protocol::AgentSessionEvent> events, std::size_t skip) {
  std::vector<DerivedTurn> out;
  if (skip >= events.size()) return out;
  out.reserve(events.size() - skip);
  for (std::size_t i = skip; i < events.size(); ++i) {
    const auto& e = events[i];
    DerivedTurn t;
    t.seq = static_cast<std::int64_t>(i) + 1;
    t.role = role_of(e.kind);
    t.kind = e.kind;
    t.summary = e.summary.value_or(std::string());
    t.observed_at = e.observed_at;
    t.files_touched = e.files_touched;
    t.exit_code = e.exit_code;
    t.test_passed = e.test_passed;
    if (e.authorship) t.authorship = e.authorship->authorship;
    out.push_back(std::move(t));
  }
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
