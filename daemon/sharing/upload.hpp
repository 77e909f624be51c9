#pragma once

// One memory offered to the connected workspace: its source draft, the
// gate's decision (a review lifted only by an approval of exactly this
// snapshot), the audit row before acting, the upload, the shared mark and
// the audit row after it.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "dadid_protocol/share_request.hpp"
#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/sharing/audit.hpp"
#include "daemon/sharing/gate.hpp"
#include "daemon/sharing/state.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::sharing {

inline constexpr std::string_view kLocalActor = "user:local";

// "do_not_share", or "secrets_detected:" and the field names joined by ",";
// empty for a decision that does not block.
std::string block_label(const ShareDecision& decision);

// The atom, its canonical hash and the draft's redaction policy version; no
// approval.
Result<protocol::ShareMemoryRequest> build_share_request(const protocol::MemoryAtom& atom,
                                                         const protocol::SessionMemoryDraft& draft);

// The stand-in for a missing source draft. It forbids sharing, so a memory
// without a known draft is never shared.
protocol::SessionMemoryDraft conservative_blocking_draft(const protocol::MemoryAtom& atom);

// "draft_" + the first session id of the atom's provenance, when there is
// one and the draft exists.
Result<std::optional<protocol::SessionMemoryDraft>> load_source_draft(const store::DraftStore& drafts,
                                                                      const protocol::MemoryAtom& atom);
// The source draft, or the conservative draft in its place.
Result<protocol::SessionMemoryDraft> draft_for_decision(const store::DraftStore& drafts,
                                                        const protocol::MemoryAtom& atom);

// Appends one share row ("user:local", the workspace scope) in its own
// BEGIN IMMEDIATE transaction, chained to the newest row read inside it.
Result<void> audit_phase(const store::LedgerPool& pool, const protocol::MemoryAtom& atom,
                         std::string_view workspace_id, std::string_view occurred_at, const ShareDecision& decision,
                         SharePhase phase);

struct ShareOutcome {
  enum class Kind { NotFound, Uploaded, NeedsReview, Blocked };
  Kind kind = Kind::NotFound;
  // The review reason's name, or the block label.
  std::string reason;
};

// The whole flow for one memory at `now`; every failure is returned as it
// came (the intent row stays when a later step fails).
Result<ShareOutcome> share_memory(const SharingState& sharing, const memory::MemoryProvider& memory,
                                  std::string_view memory_id, std::string_view now);

}  // namespace dadid::daemon::sharing
