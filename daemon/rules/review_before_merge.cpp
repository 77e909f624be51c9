/*
 * Decides whether a merge had a code review since the merge before it. Stored rows of the scope
 * are decoded into a list, which is walked until a row clears the requirement, a merge closes the
 * scope, or the rows run out. The requirement sets how strict clearing is, from an explicit marker
 * with a matching number to a phrase in a summary. A separate function builds the guidance for a
 * merge found unreviewed.
 */
#include "daemon/rules/review_before_merge.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <charconv>

#include "daemon/base/unicode.hpp"
#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

namespace {

// Must stay in lower case, because they are searched in a lowered summary.
constexpr std::array<std::string_view, 6> kReviewPhrases = {
    "code review complete", "review complete",  "codex review complete",
    "claude review complete", "review approved", "approved review"};

// An optional sign, then digits only; anything else (or overflow) is no number.
std::optional<std::int64_t> parse_pr_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // The sign is taken off here because from_chars accepts a minus but no plus: "+12" becomes
    // "12", while "-12" gets its minus back below.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches an empty text and a lone sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_text = negative ? "-" : "";
  signed_text += digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// Keeps the order of the stored rows, which the later walk depends on. A storage failure is passed
// on, but a single unreadable row does not fail the scan.
Result<std::vector<ScanRow>> to_scan_rows(Result<std::vector<store::PriorScopeRow>> stored) {
  if (!stored) return fail(stored.error());
  std::vector<ScanRow> out;
  out.reserve(stored->size());
  for (const auto& row : *stored) {
    auto event = protocol::read_dadid_event(row.raw_json);
    if (event) {
      out.emplace_back(*std::move(event));
    } else if (row.kind == "git_merge") {
      spdlog::warn("unreadable git_merge row in merge-guard scan; treating as a merge boundary error={}",
                   event.error().text());
      out.emplace_back(MergeBoundary{});
    } else {
      spdlog::warn("skipping unreadable non-merge prior event row in merge-guard scan error={} kind={}",
                   event.error().text(), row.kind);
    }
  }
  return out;
}

}  // namespace

PriorScopeAnchor anchor_after(const protocol::DadidEvent& event) { return {event.id, event.occurred_at}; }
PriorScopeAnchor anchor_at(std::string_view instant) { return {std::nullopt, std::string(instant)}; }

Result<std::vector<ScanRow>> prior_scope_events(store::Connection& conn, std::string_view workspace_root,
                                                std::string_view repo, const PriorScopeAnchor& anchor) {
  return to_scan_rows(store::list_prior_scope_rows(conn, workspace_root, repo, anchor, kPriorScopeWindow));
}

Result<std::vector<ScanRow>> prior_scope_events(const store::LedgerPool& pool, std::string_view workspace_root,
                                                std::string_view repo, const PriorScopeAnchor& anchor) {
  return to_scan_rows(store::list_prior_scope_rows(pool, workspace_root, repo, anchor, kPriorScopeWindow));
}

// A "complete" status is judged by the requirement alone and never falls through to the summary.
// For a bound number, the source must be "explicit_marker" and prNumber must parse to the same
// value: "+42" or "042" clears 42, "42a" does not.
bool review_clears(const protocol::DadidEvent& event, const ReviewRequirement& requirement) {
  using Kind = ReviewRequirement::Kind;
  const std::string* status = metadata_string(event, "reviewStatus");
  if (status != nullptr && *status == "complete") {
    switch (requirement.kind) {
      case Kind::kAnyEvidence: return true;
      case Kind::kPrMissing: return false;
      case Kind::kPrBound: {
        const std::string* source = metadata_string(event, "reviewSource");
        const std::string* number = metadata_string(event, "prNumber");
        if (source == nullptr || *source != "explicit_marker" || number == nullptr) return false;
        const auto parsed = parse_pr_number(*number);
        return parsed && *parsed == requirement.pr_number;
      }
    }
    return false;
  }
  // A phrase in a summary is not tied to a number, so it counts only where any evidence will do.
  if (requirement.kind != Kind::kAnyEvidence) return false;
  const std::string summary = unicode::to_lower(event.summary);
  for (std::string_view phrase : kReviewPhrases) {
    if (summary.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string_view evidence_basis_wire(EvidenceBasis basis) {
  switch (basis) {
    case EvidenceBasis::kPresent: return "present";
    case EvidenceBasis::kPriorMerge: return "prior_merge";
    case EvidenceBasis::kWindowExhausted: break;
  }
  return "window_exhausted";
}

// With rows commit, review, merge the result is kPresent; with commit, merge, review it is
// kPriorMerge, because the walk stops before reaching the older review. No rows at all gives
// kWindowExhausted.
EvidenceBasis review_evidence_basis(const std::vector<ScanRow>& rows, const ReviewRequirement& requirement) {
  for (const auto& row : rows) {
    const auto* event = std::get_if<protocol::DadidEvent>(&row);
    if (event == nullptr) return EvidenceBasis::kPriorMerge;  // a merge that cannot be inspected
    // Tested before the merge check, so a merge that carries its own review evidence counts as
    // present.
    if (review_clears(*event, requirement)) return EvidenceBasis::kPresent;
    // The previous merge closes the scope.
    if (event->kind == protocol::DadidEventKind::kGitMerge) return EvidenceBasis::kPriorMerge;
  }
  return EvidenceBasis::kWindowExhausted;
}

bool review_evidence_missing(const std::vector<ScanRow>& rows, const ReviewRequirement& requirement) {
  // Running out of rows counts as missing too, so an empty list returns true.
  return review_evidence_basis(rows, requirement) != EvidenceBasis::kPresent;
}

GuidanceDraft review_before_merge_draft(const protocol::DadidEvent& merge_event) {
  CandidateFields f;
  f.rule_id = "process.review_before_merge";
  f.category = "process_guard";
  f.confidence = protocol::Confidence::kHigh;
  f.title = "Merge landed without a recorded code review";
  f.reason = "Dadid saw a merge in this scope, but no code-review evidence since the previous merge.";
  f.suggestion =
      "Confirm whether code review happened outside the integrated tools before treating this merge as complete.";
  f.action = "Record a review-complete marker or run the review workflow before merging similar changes.";
  GuidanceDraft draft;
  draft.candidate = build_candidate(f);
  // Repository and event id make the key the same each time the same merge is drafted, and
  // different for another merge.
  draft.dedupe_key = "process.review_before_merge|" + merge_event.repo + "|" + merge_event.id;
  return draft;
}

}  // namespace dadid::daemon::rules
