#pragma once

// Review before merge: was a code review recorded since the previous merge in
// the same workspace and repository? Used by the ingest pipeline for every
// stored merge and by the merge-guard route.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"
#include "daemon/rules/dedupe.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/prior_scope_store.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::rules {

// A merge row whose JSON does not decode: a merge that cannot be inspected.
struct MergeBoundary {
  friend bool operator==(const MergeBoundary&, const MergeBoundary&) = default;
};

using ScanRow = std::variant<protocol::DadidEvent, MergeBoundary>;

// What counts as review evidence.
struct ReviewRequirement {
  enum class Kind {
    kPrBound,      // only an explicit marker for `pr_number`
    kPrMissing,    // a marker is needed but no number was given: nothing clears
    kAnyEvidence,  // a review-complete status or a review phrase in the summary
  };
  Kind kind = Kind::kAnyEvidence;
  std::int64_t pr_number = 0;

  static ReviewRequirement pr_bound(std::int64_t number) { return {Kind::kPrBound, number}; }
  static ReviewRequirement pr_missing() { return {Kind::kPrMissing, 0}; }
  static ReviewRequirement any_evidence() { return {Kind::kAnyEvidence, 0}; }
};

using store::PriorScopeAnchor;
PriorScopeAnchor anchor_after(const protocol::DadidEvent& event);
PriorScopeAnchor anchor_at(std::string_view instant);

inline constexpr std::int64_t kPriorScopeWindow = 500;

// The newest 500 prior events of the scope as scan rows, newest first. A
// merge row that does not decode becomes a boundary; any other such row is
// dropped; both with a warning. Failures read "list prior scope events: {}".
Result<std::vector<ScanRow>> prior_scope_events(store::Connection& conn, std::string_view workspace_root,
                                                std::string_view repo, const PriorScopeAnchor& anchor);
Result<std::vector<ScanRow>> prior_scope_events(const store::LedgerPool& pool, std::string_view workspace_root,
                                                std::string_view repo, const PriorScopeAnchor& anchor);

bool review_clears(const protocol::DadidEvent& event, const ReviewRequirement& requirement);

// Why the walk found evidence present or missing: an event that clears, the
// previous merge (or a merge row that cannot be read) first, or the end of
// the rows without either.
enum class EvidenceBasis { kPresent, kPriorMerge, kWindowExhausted };
std::string_view evidence_basis_wire(EvidenceBasis basis);

// Walks the rows newest first. An event that clears wins even when it is
// itself a merge.
EvidenceBasis review_evidence_basis(const std::vector<ScanRow>& rows, const ReviewRequirement& requirement);

// True when no review evidence stands between the anchor and the previous
// merge (or the start of the window).
bool review_evidence_missing(const std::vector<ScanRow>& rows, const ReviewRequirement& requirement);

// The guidance for an unreviewed merge; one per merge event.
GuidanceDraft review_before_merge_draft(const protocol::DadidEvent& merge_event);

}  // namespace dadid::daemon::rules
