#pragma once

// What steering does when a developer's prompt has been stored: the one
// call the intake makes for it.

#include <optional>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/prompt_cache.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/stream/event_bus.hpp"

namespace dadid::daemon::steering {

// In order: a nudge when the prompt earns one (recorded against the day's
// budget and published; a failure to read or record it is logged and the
// nudge left out), then a codify proposal when the prompt restates a
// repeated instruction that may be offered now (recorded as shown and
// published). The proposal, with its harness path, is what the answer to
// the prompt carries; a failure is the codify step's.
Result<std::optional<codify::CodifyProposal>> react_to_prompt(const store::LedgerPool& ledger, PromptMemory& memory,
                                                              const daemon::stream::EventBus& bus,
                                                              const protocol::AgentSessionEvent& prompt);

}  // namespace dadid::daemon::steering
