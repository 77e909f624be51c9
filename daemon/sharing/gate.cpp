/*
 * Decides whether a memory may be shared by running through a fixed list of rules, where the first
 * match wins and later ones go unreported. Blocks come first, then reasons for review, and an
 * earlier share counts only when none of those applied. Secrets are found by the redaction
 * scanner, while sensitive topics are plain substring matches.
 */
#include "daemon/sharing/gate.hpp"

#include "dadid_redact/scanner.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::sharing {

namespace {

bool has_findings(std::string_view text) { return !redact::scan(text).empty(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Missing, empty and white-space-only text all count as blank.
bool blank(const std::optional<std::string>& text) {
  if (!text) return true;
  for (const char c : *text) {
    if (!is_space(c)) return false;
  }
  return true;
}

// Without a recorded origin an atom is not treated as raw; letter case is ignored, so "RAW"
// matches.
bool is_raw_origin(const protocol::MemoryAtom& atom) {
  if (!atom.provenance || !atom.provenance->origin) return false;
  return ascii_lower(*atom.provenance->origin) == "raw";
}

}  // namespace

std::string_view review_reason_name(ReviewReason reason) {
  switch (reason) {
    case ReviewReason::FirstUpload: return "FirstUpload";
    case ReviewReason::Correction: return "Correction";
    case ReviewReason::Contradiction: return "Contradiction";
    case ReviewReason::LowConfidence: return "LowConfidence";
    case ReviewReason::SecuritySensitive: return "SecuritySensitive";
    case ReviewReason::RawDerived: return "RawDerived";
  }
  return "FirstUpload";
}

std::string_view review_reason_label(ReviewReason reason) {
  switch (reason) {
    case ReviewReason::FirstUpload: return "first_upload";
    case ReviewReason::Correction: return "correction";
    case ReviewReason::Contradiction: return "contradiction";
    case ReviewReason::LowConfidence: return "low_confidence";
    case ReviewReason::SecuritySensitive: return "security_sensitive";
    case ReviewReason::RawDerived: return "raw_derived";
  }
  return "first_upload";
}

// Matches inside longer words too, so "tokenizer" matches "token".
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  const std::string lowered = ascii_lower(text);
  for (const auto word : words) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

ShareDecision decide_share(const protocol::MemoryAtom& atom, const protocol::SessionMemoryDraft& draft,
                           bool previously_shared) {
  // Tested before scanning, so such a draft reports DoNotShare even when the memory also holds
  // secrets.
  if (draft.do_not_share) return ShareDecision::do_not_share();

  std::vector<std::string> fields;
  if (has_findings(atom.content)) fields.emplace_back("content");
  for (const auto& tag : atom.tags) {
    if (has_findings(tag)) {
      fields.emplace_back("tags");
      // One entry is enough, however many tags have findings.
      break;
    }
  }
  if (atom.source_repo && has_findings(*atom.source_repo)) fields.emplace_back("sourceRepo");
  // Returned only after all three places are scanned, so the decision lists each affected field.
  if (!fields.empty()) return ShareDecision::secrets_detected(std::move(fields));

  // A corrected draft whose memory also mentions a password reports Correction alone.
  if (draft.status == protocol::DraftStatus::kCorrected) return ShareDecision::needs_review(ReviewReason::Correction);
  if (is_raw_origin(atom)) return ShareDecision::needs_review(ReviewReason::RawDerived);
  if (blank(draft.problem)) return ShareDecision::needs_review(ReviewReason::LowConfidence);
  if (contains_any(atom.content, kSecurityWords)) return ShareDecision::needs_review(ReviewReason::SecuritySensitive);
  if (contains_any(atom.content, kContradictionWords)) return ShareDecision::needs_review(ReviewReason::Contradiction);
  // An earlier share waives only the first-upload review: a shared memory that mentions a token
  // still waits.
  if (previously_shared) return ShareDecision::allow();
  return ShareDecision::needs_review(ReviewReason::FirstUpload);
}

}  // namespace dadid::daemon::sharing
