#pragma once

// Accepting a memory draft, the one path behind the HTTP route and the MCP
// tool: the accept checks, the memory atom made from the draft and its
// session, the ingest into the memory back end, then the review transaction
// (status, reviewer, audit row), and after it commits, for the tool, a
// proposed decision. The front
// ends differ only in who the reviewer is, what they ask of the steps after
// the commit, and how they word a failure, so a failure says at which step
// it happened.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::draft_review {

// The reviewer (and audit actor) of a review made over HTTP.
inline constexpr std::string_view kHttpReviewer = "local";

// What the atom takes from the draft's session.
struct SessionFacts {
  std::optional<std::string> repo;
  bool imported = false;
};

struct AcceptRequest {
  std::string draft_id;
  std::string reviewer;     // stored as given
  std::string reviewed_at;  // the review time; also the atom's and decision's createdAt
  store::LedgerPool drafts;
  // The agent-session store's pool; none counts as an unknown session.
  std::optional<store::LedgerPool> sessions;
  // None: the review is all there is (no atom, no ingest).
  std::shared_ptr<const memory::MemoryProvider> memory;
  // A failed session read fails the accept (after the commit) instead of
  // counting as an unknown session.
  bool session_read_errors = false;
  // The decision ledger's pool, when a proposed decision is to be stored.
  std::optional<store::LedgerPool> decisions;
};

struct AcceptOutcome {
  protocol::SessionMemoryDraft draft;   // as stamped
  std::optional<std::string> memory_id;  // the ingested atom
};

struct AcceptFailure {
  // Until the review commits the draft stays unreviewed (an ingested atom
  // may stay behind when the review itself then fails). The decision, made
  // (Mint) and stored (Decision), comes after the commit.
  enum class Step { Review, Session, Mint, Ingest, Decision };
  Step step = Step::Review;
  DaemonError error;
  // The atom id (Ingest) or the decision id (Decision).
  std::string record_id;
};

std::expected<AcceptOutcome, AcceptFailure> accept_draft(const AcceptRequest& request);

// The session's repository and origin; none when the session is unknown.
Result<SessionFacts> session_facts(const store::LedgerPool& sessions, std::string_view session_id);

}  // namespace dadid::daemon::draft_review
