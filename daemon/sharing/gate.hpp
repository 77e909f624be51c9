#pragma once

// The sharing gate: whether one memory may leave for the connected
// workspace, needs a reviewer first, or is blocked. Pure: it reads only the
// records it is given (the gate never reads approvals; the callers do).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/session_memory_draft.hpp"

namespace dadid::daemon::sharing {

// Why a share waits for a reviewer, in the order the names are listed.
enum class ReviewReason { FirstUpload, Correction, Contradiction, LowConfidence, SecuritySensitive, RawDerived };

// "FirstUpload", ... (the answer's reason text).
std::string_view review_reason_name(ReviewReason reason);
// "first_upload", ... (the audit rows' label).
std::string_view review_reason_label(ReviewReason reason);

struct ShareDecision {
  enum class Kind { Allow, NeedsReview, SecretsDetected, DoNotShare };

  Kind kind = Kind::DoNotShare;
  ReviewReason reason = ReviewReason::FirstUpload;  // NeedsReview only
  std::vector<std::string> secret_fields;           // SecretsDetected only

  static ShareDecision allow() { return {Kind::Allow, {}, {}}; }
  static ShareDecision needs_review(ReviewReason r) { return {Kind::NeedsReview, r, {}}; }
  static ShareDecision secrets_detected(std::vector<std::string> fields) {
    return {Kind::SecretsDetected, {}, std::move(fields)};
  }
  static ShareDecision do_not_share() { return {Kind::DoNotShare, {}, {}}; }

  bool blocks() const { return kind == Kind::SecretsDetected || kind == Kind::DoNotShare; }

  friend bool operator==(const ShareDecision&, const ShareDecision&) = default;
};

inline constexpr std::string_view kSecurityWords[] = {"password", "secret",        "credential",
                                                      "api key",  "private key",   "token",
                                                      "vulnerability", "exploit", "cve-"};
inline constexpr std::string_view kContradictionWords[] = {"contradict",     "contradicts",
                                                           "contradiction",  "actually wrong",
                                                           "turned out to be wrong", "reverses",
                                                           "reversed earlier"};

// True when `text`, with only its ASCII capitals lowered, holds one of the
// (already lower-case) words.
bool contains_any(std::string_view text, std::span<const std::string_view> words);

// The first rule that applies: the draft's do-not-share, secrets in the
// content, tags or source repository, a corrected draft, a raw-derived atom,
// a blank problem, security words, contradiction words; then allow when the
// memory is already shared with this workspace, else its first upload waits.
ShareDecision decide_share(const protocol::MemoryAtom& atom, const protocol::SessionMemoryDraft& draft,
                           bool previously_shared);

}  // namespace dadid::daemon::sharing
