#pragma once

// An accepted memory draft as durable records: a memory atom for the memory
// back end and a proposed decision for the decision ledger. Pure: storing,
// auditing and the draft's status belong to the callers. Both ids come from
// the session id alone, so every draft of one session maps to the same atom
// and the same decision.

#include <optional>
#include <string_view>

#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::extract {

// Refuses (PolicyRejected) a draft with no problem, working approach, failed
// approach or outcome. `imported`: the draft's session entered the ledger by
// import rather than live capture.
Result<protocol::MemoryAtom> draft_to_memory_atom(const protocol::SessionMemoryDraft& draft,
                                                  const std::optional<std::string>& source_repo, bool imported,
                                                  std::string_view created_at);

// The claim is the first present of working approach, problem and outcome,
// trimmed; refused (PolicyRejected) when none is present or the chosen one is
// blank.
Result<protocol::Decision> draft_to_decision(const protocol::SessionMemoryDraft& draft,
                                             const std::optional<std::string>& repo, std::string_view created_at);

}  // namespace dadid::daemon::extract
