#pragma once

// The values of the review-before-merge guard's audited operations (their
// bodies are Pipeline members, in merge_guard.cpp): the answer, the window
// and dedupe key of a recorded evaluation, and the evidence scope a mode and
// pull request number ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_protocol/merge_guard.hpp"
#include "daemon/rules/review_before_merge.hpp"

namespace dadid::daemon::pipeline {

// What the guard answers. "allow" is never stored.
enum class GuardDecision { kAllow, kWarn, kBlock };
std::string_view guard_decision_wire(GuardDecision decision);

struct GuardEvaluation {
  GuardDecision decision = GuardDecision::kAllow;
  protocol::MergeGuardMode mode = protocol::MergeGuardMode::Advisory;
  friend bool operator==(const GuardEvaluation&, const GuardEvaluation&) = default;
};

// One evaluation row per identical query and answer in each window this long.
inline constexpr std::int64_t kEvaluationWindowSecs = 300;

// The one reason text of a "warn" or "block" answer.
inline constexpr std::string_view kMissingReviewReason =
    "No code-review evidence bound to this merge since the previous merge.";

// "{root}|{repo}|{command}|{pr or empty}|{decision}|{window}".
std::string evaluation_dedupe_key(std::string_view workspace_root, std::string_view repo, std::string_view command_kind,
                                  std::optional<std::int64_t> pr_number, GuardDecision decision, std::int64_t window);

// Advisory accepts any evidence; block needs a marker for the pull request
// and, without a number, nothing clears.
rules::ReviewRequirement review_scope(protocol::MergeGuardMode mode, std::optional<std::int64_t> pr_number);

}  // namespace dadid::daemon::pipeline
