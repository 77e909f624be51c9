#pragma once

// A session seen as a conversation: one turn per stored event, numbered by the
// event's position, with the event kind folded into a coarse role. Turns are
// derived on every read and never stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/authorship.hpp"

namespace dadid::daemon::turns {

struct DerivedTurn {
  // 1-based position of the event in the session's whole event list.
  std::int64_t seq = 0;
  // "user", "assistant", "tool" or "other".
  std::string_view role;
  protocol::AgentSessionEventKind kind = protocol::AgentSessionEventKind::kTaskPrompt;
  std::string summary;
  std::string observed_at;
  std::vector<std::string> files_touched;
  std::optional<std::int64_t> exit_code;
  std::optional<bool> test_passed;
  std::optional<protocol::Authorship> authorship;

  friend bool operator==(const DerivedTurn&, const DerivedTurn&) = default;
};

// The role of an event kind: prompts and user decisions are "user".
std::string_view role_of(protocol::AgentSessionEventKind kind);

// The turn of one event at 1-based `seq`.
DerivedTurn derive_turn(const protocol::AgentSessionEvent& event, std::int64_t seq);
// The same, taking the event's texts rather than copying them.
DerivedTurn derive_turn(protocol::AgentSessionEvent&& event, std::int64_t seq);

// One turn per event, in event order, seq 1 for the first.
std::vector<DerivedTurn> derive_all_turns(std::span<const protocol::AgentSessionEvent> events);

// The turns of the events after the first `skip`, keeping their seq from the
// whole list.
std::vector<DerivedTurn> derive_turns(std::span<const protocol::AgentSessionEvent> events, std::size_t skip);

// {"at", "authorship" (only when known), "kind" (the role), "seq", "summary"}.
nlohmann::json turn_row(const DerivedTurn& turn);

}  // namespace dadid::daemon::turns
