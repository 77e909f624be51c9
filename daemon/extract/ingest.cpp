/*
 * Turns one draft into a memory atom or a decision by picking text from its fields, and touches no
 * store. Each function settles its text first and returns a policy error if nothing usable is
 * there, so a record is built only after that check passes. The two judge blankness differently:
 * the atom looks at labelled, joined text, the decision at one bare field, so a draft can pass one
 * and be refused by the other.
 */
#include "daemon/extract/ingest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::extract {

namespace {

std::string_view trimmed(std::string_view text) { return unicode::trim_white_space(text); }

}  // namespace

Result<protocol::MemoryAtom> draft_to_memory_atom(const protocol::SessionMemoryDraft& draft,
                                                  const std::optional<std::string>& source_repo, bool imported,
                                                  std::string_view created_at) {
  // Absent fields leave no line behind. With problem P, failed approaches A and B and outcome O,
  // the content is "Problem: P", "Failed approaches: A; B" and "Outcome: O" on three lines.
  std::vector<std::string> parts;
  if (draft.problem) parts.push_back("Problem: " + *draft.problem);
  if (draft.working_approach) parts.push_back("Working approach: " + *draft.working_approach);
  if (!draft.failed_approaches.empty()) {
    parts.push_back(fmt::format("Failed approaches: {}", fmt::join(draft.failed_approaches, "; ")));
  }
  if (draft.outcome) parts.push_back("Outcome: " + *draft.outcome);
  std::string content = fmt::format("{}", fmt::join(parts, "\n"));
  // The labels count as text, so a present but empty problem gives "Problem: " and passes. The
  // refusal is reached when no part was added.
  if (trimmed(content).empty()) {
    return fail(DaemonError::policy_rejected(
        fmt::format("draft {} synthesizes empty memory content; refusing to ingest a blank atom", draft.id)));
  }
  protocol::MemoryAtom atom;
  atom.id = "mem_" + draft.session_id;
  atom.content = std::move(content);
  atom.scope = protocol::MemoryScope::kPersonal;
  atom.source_repo = source_repo;
  atom.created_at = std::string(created_at);
  atom.tags = {"session-memory"};
  atom.provenance = protocol::MemoryProvenance{{draft.session_id}, std::string(imported ? "import" : "capture")};
  return atom;
}

Result<protocol::Decision> draft_to_decision(const protocol::SessionMemoryDraft& draft,
                                             const std::optional<std::string>& repo, std::string_view created_at) {
  // A present but blank working approach is chosen, and refused: it is not
  // passed over for the problem or the outcome.
  const std::optional<std::string>& chosen =
      draft.working_approach ? draft.working_approach : (draft.problem ? draft.problem : draft.outcome);
  // The view points into the draft's own string, so the claim must be copied out before the draft
  // goes away.
  const std::string_view claim = chosen ? trimmed(*chosen) : std::string_view();
  if (claim.empty()) {
    return fail(DaemonError::policy_rejected(
        fmt::format("draft {} has no claimable field; refusing to mint a blank decision", draft.id)));
  }
  protocol::Decision decision;
  decision.id = "dec_" + draft.session_id;
  decision.claim = std::string(claim);
  decision.reasoning = draft.rationale;
  decision.kind = protocol::DecisionKind::kOther;
  // Trimming serves the blank test alone; the entity keeps the repo text with its padding.
  if (repo && !trimmed(*repo).empty()) decision.entities.push_back({protocol::EntityKind::kRepo, *repo});
  // Confidence follows the presence of a problem, not the field that supplied the claim: working
  // approach W with a problem present is medium, W alone is low.
  decision.confidence = draft.problem ? protocol::Confidence::kMedium : protocol::Confidence::kLow;
  decision.status = protocol::DecisionStatus::kProposed;
  decision.scope = protocol::MemoryScope::kPersonal;
  decision.session_id = draft.session_id;
  decision.provenance = {draft.id};
  decision.created_at = std::string(created_at);
  return decision;
}

}  // namespace dadid::daemon::extract
