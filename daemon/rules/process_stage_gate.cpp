/*
 * Checks that a plan or execute stage was preceded by its review, using the event's metadata
 * alone. The stage name selects a constant set of texts, which also names the review flag to read.
 * That flag has three outcomes: true silences the rule, false gives the high-confidence wording,
 * and absent gives the low one. Memory hits are ignored during evaluation, though query seeds are
 * still supplied.
 */
#include "daemon/rules/process_stage_gate.hpp"

namespace dadid::daemon::rules {

namespace {

// The nudge for one stage: high when the review flag is the bool false, low
// when it is missing or not a bool (a review may have happened elsewhere).
struct StageTexts {
  // Metadata key of the review flag for this stage; the action below is the matching remedy.
  std::string_view flag;
  std::string_view action;
  std::string_view high_title, high_reason, high_suggestion;
  std::string_view low_title, low_reason, low_suggestion;
};

// Filled by position, and each member has the same type, so swapping two strings still compiles
// but shows the wrong text. Keep the order flag, action, high trio, low trio.
constexpr StageTexts kPlan{
    "spec_review_observed",
    "run_spec_review",
    "Spec review gate unmet — plan started without a recorded review",
    "The plan stage began before a spec review was observed. Unreviewed specs risk plans built on underspecified "
    "requirements.",
    "Run the multi-LLM + junior-dev review on the spec before continuing the plan.",
    "No recorded spec review — did one happen outside the integrated tools?",
    "A spec review was not observed through the integrated tooling. If it happened elsewhere (editor, verbal "
    "review), this nudge can be dismissed.",
    "If no spec review has occurred yet, run the multi-LLM + junior-dev review before continuing.",
};

// The execute stage looks at the plan review, one step back, just as the plan stage looks at the
// spec review.
constexpr StageTexts kExecute{
    "plan_review_observed",
    "run_plan_review",
    "Plan review gate unmet — execution started without a recorded plan review",
    "The execute stage began before a plan review was observed. Unreviewed plans risk discovering design issues "
    "mid-execution.",
    "Run the plan review before continuing execution.",
    "No recorded plan review — did one happen outside the integrated tools?",
    "A plan review was not observed through the integrated tooling. If it happened elsewhere, this nudge can be "
    "dismissed.",
    "If no plan review has occurred yet, run it before continuing execution.",
};

// Null means the stage is missing or has no gate. The match is exact, so "Plan" finds nothing. The
// pointers refer to constants and stay valid for the whole run.
const StageTexts* stage_of(const protocol::DadidEvent& event) {
  const std::string* stage = metadata_string(event, "stage");
  if (stage == nullptr) return nullptr;
  if (*stage == "plan") return &kPlan;
  if (*stage == "execute") return &kExecute;
  return nullptr;
}

}  // namespace

bool ProcessStageGateRule::matches_event(const protocol::DadidEvent& event) const {
  return event.kind == protocol::DadidEventKind::kManual && stage_of(event) != nullptr;
}

std::vector<std::string> ProcessStageGateRule::query_seeds(const protocol::DadidEvent&) const {
  return {"rizadazaror process spec plan execute review gate", "spec review multi-LLM junior-dev brainstorm",
          "plan review workflow stage advance"};
}

std::optional<protocol::GuidanceCandidate> ProcessStageGateRule::evaluate(const protocol::DadidEvent& event,
                                                                          Hits) const {
  const StageTexts* stage = stage_of(event);
  if (stage == nullptr) return std::nullopt;
  const bool* observed = metadata_bool(event, stage->flag);
  if (observed != nullptr && *observed) return std::nullopt;
  // A true flag has already returned, so a non-null pointer here can only mean false. With stage
  // "plan", spec_review_observed = false gives high confidence and no such flag gives low.
  const bool unmet = observed != nullptr;
  CandidateFields f;
  f.rule_id = kId;
  f.category = kCategory;
  f.title = unmet ? stage->high_title : stage->low_title;
  f.reason = unmet ? stage->high_reason : stage->low_reason;
  f.suggestion = unmet ? stage->high_suggestion : stage->low_suggestion;
  f.action = stage->action;
  f.confidence = unmet ? protocol::Confidence::kHigh : protocol::Confidence::kLow;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
