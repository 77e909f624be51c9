/*
 * Reads session events into counters, turns the counters into five factor scores from 0 to 100,
 * and weighs those into a day score from 250 to 999. SignalWalk takes the events one at a time and
 * yields a FactorSignals, and merge adds several of these together. five_factor_day then combines
 * the factor scores with the kind of work it reads from the same counters. The walk depends on the
 * order of events, because reads, failures and corrections are matched with what comes after them.
 * shareable_directions works on a row of finished scores.
 */
#include "daemon/steering/helm_factors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/pause/thresholds.hpp"
#include "daemon/steering/arith.hpp"
#include "daemon/steering/detector_text.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::helm_factors {

namespace {

using steering::round_saturating;

using protocol::AgentSessionEventKind;

// Counters stop at the largest value instead of wrapping round to a small one. Comparing b with
// the room left above a keeps the test itself from overflowing.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = sat_add(counter, by); }

// There is no guard for a zero b, which would give infinity or NaN; the callers here test the
// divisor or hold it to at least 1 first.
float ratio(std::uint64_t a, std::uint64_t b) { return static_cast<float>(a) / static_cast<float>(b); }

// x held to 0..1, as a percentage rounded half away from zero.
std::uint8_t pct(float x) {
  const float held = std::clamp(x, 0.0F, 1.0F);
  return round_saturating<std::uint8_t>(held * 100.0F, std::uint8_t{0});
}

// The score is left empty rather than 0, so five_factor_day can leave the factor out of its mean
// instead of counting it as a bad result.
FactorScore unobserved(Factor f) { return FactorScore{f, std::nullopt, false, {}}; }

FactorScore observed(Factor f, float value, std::vector<FactorEvidence> evidence) {
  return FactorScore{f, pct(value), true, std::move(evidence)};
}

constexpr auto kFactorEvidence = json::record<FactorEvidence>(
    "FactorEvidence", json::required("kind", &FactorEvidence::kind), json::required("count", &FactorEvidence::count),
    json::required("detail", &FactorEvidence::detail));
constexpr auto kFactorScore = json::record<FactorScore>(
    "FactorScore", json::required("factor", &FactorScore::factor),
    json::optional("score", &FactorScore::score).write_null(), json::required("observed", &FactorScore::observed),
    json::required("evidence", &FactorScore::evidence));
constexpr auto kTaskReading = json::record<TaskReading>(
    "TaskReading", json::required("taskType", &TaskReading::task_type),
    json::required("observed", &TaskReading::observed), json::required("evidence", &TaskReading::evidence));
constexpr auto kScored = json::record<Scored>(
    "Scored", json::required("task", &Scored::task), json::required("factors", &Scored::factors),
    json::required("score", &Scored::score), json::required("band", &Scored::band),
    json::required("uncertaintyPts", &Scored::uncertainty_pts),
    json::required("deterministicOnly", &Scored::deterministic_only),
    json::required("rubberStampCapped", &Scored::rubber_stamp_capped));
constexpr auto kNotEnoughEvidence = json::record<NotEnoughEvidence>(
    "NotEnoughEvidence", json::required("factors", &NotEnoughEvidence::factors),
    json::required("observed", &NotEnoughEvidence::observed), json::required("needed", &NotEnoughEvidence::needed));
constexpr auto kShareable = json::record<Shareable>("Shareable", json::required("direction", &Shareable::direction));

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles, [&](auto n) { return text.find(n) != std::string_view::npos; });
}

// d of the read ratios: the edits when there are at least two, else 1.
std::uint64_t edit_divisor(const FactorSignals& s) { return s.edits >= 2 ? s.edits : 1; }

}  // namespace

DADID_JSON_RECORD_IMPL(FactorEvidence, kFactorEvidence)
DADID_JSON_RECORD_IMPL(FactorScore, kFactorScore)
DADID_JSON_RECORD_IMPL(TaskReading, kTaskReading)
DADID_JSON_RECORD_IMPL(Scored, kScored)
DADID_JSON_RECORD_IMPL(NotEnoughEvidence, kNotEnoughEvidence)
DADID_JSON_RECORD_IMPL(Shareable, kShareable)

void FactorSignals::merge(FactorSignals& into, const FactorSignals& other) {
  bump(into.prompts, other.prompts);
  bump(into.steering_prompts, other.steering_prompts);
  bump(into.reacting_prompts, other.reacting_prompts);
  bump(into.handoff_prompts, other.handoff_prompts);
  bump(into.check_ins, other.check_ins);
  bump(into.agent_actions, other.agent_actions);
  // This is a peak and not an amount, so merging takes the larger one: runs of 12 and 7 give 12,
  // as the two were never one run of 19.
  into.longest_unchecked_run = std::max(into.longest_unchecked_run, other.longest_unchecked_run);
  bump(into.specific_prompts, other.specific_prompts);
  bump(into.early_constraints, other.early_constraints);
  bump(into.ambiguous_prompts, other.ambiguous_prompts);
  bump(into.accepts, other.accepts);
  bump(into.inspected_accepts, other.inspected_accepts);
  bump(into.rubber_stamped_accepts, other.rubber_stamped_accepts);
  bump(into.consequential_accepts, other.consequential_accepts);
  bump(into.inspected_consequential_accepts, other.inspected_consequential_accepts);
  bump(into.reads, other.reads);
  bump(into.edits, other.edits);
  bump(into.corrections, other.corrections);
  bump(into.resolved_corrections, other.resolved_corrections);
  bump(into.repeated_corrections, other.repeated_corrections);
  bump(into.failures, other.failures);
  bump(into.resolved_failures, other.resolved_failures);
  bump(into.abandoned_failures, other.abandoned_failures);
  bump(into.passes, other.passes);
}

std::string SignalError::message() const {
  return fmt::format("event {} carries an unparseable observedAt '{}'", event_id, observed_at);
}

// ---------------------------------------------------------------- text tests

namespace thresholds {

bool names_something_concrete(std::string_view text) {
  constexpr std::array<std::string_view, 16> kNeedles = {"http://", "https://", ".rs",   ".md",   ".ts",    ".tsx",
                                                         ".js",     ".mjs",     ".py",   ".sql",  ".toml",  ".json",
                                                         ".swift",  "src/",     "crates/", "tests/"};
  // A needle counts wherever it stands in the text, so a path in the middle of a sentence is
  // enough.
  return contains_any(ascii_lower(text), kNeedles);
}

bool states_a_constraint(std::string_view text) {
  constexpr std::array<std::string_view, 10> kNeedles = {"must",    "don't",      "do not",  "never",        "only",
                                                         "without", "instead of", "keep it", "no more than", "at most"};
  // The match ignores word boundaries, so "commonly" counts through "only".
  return contains_any(ascii_lower(text), kNeedles);
}

bool is_ambiguous(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  const std::string lower = ascii_lower(trimmed);
  std::string_view core = lower;
  // Closing marks and spaces are cut so that "Fix it!!" still equals the listed "fix it".
  while (!core.empty() && (core.back() == ' ' || core.back() == '!' || core.back() == '.' || core.back() == '?')) {
    core.remove_suffix(1);
  }
  constexpr std::array<std::string_view, 8> kVague = {"fix it",         "do that",        "clean it up",
                                                      "improve this",   "make it better", "same as before",
                                                      "whatever works", "you know what to do"};
  // The whole prompt has to equal the phrase; "fix it in src/main.rs" goes on to the test below.
  if (std::ranges::find(kVague, core) != kVague.end()) return true;
  // Short prompts are ambiguous unless they name something: "run tests" is, "open a.md" is not.
  return steering::detectors::text::words(trimmed).size() <= 3 && !names_something_concrete(trimmed);
}

bool is_edit_summary(std::string_view text) {
  const std::string lower = ascii_lower(unicode::trim_start_white_space(text));
  // Leading white space is all that gets trimmed, and the prefixes need no word boundary, so
  // "Edited a.cpp" counts as well.
  return lower.starts_with("edit") || lower.starts_with("write") || lower.starts_with("multiedit") ||
         lower.starts_with("notebookedit");
}

}  // namespace thresholds

// ---------------------------------------------------------------- stage 1

namespace signals {

// Gives the key under which corrections are counted, so that a repeat in other letter case or
// spacing falls on the same entry.
std::string normalise(std::string_view text) {
  std::string out;
  for (auto w : steering::detectors::text::words(text)) {
    if (!out.empty()) out += ' ';
    out += ascii_lower(w);
  }
  return out;
}

void SignalWalk::check_in() {
  // The open run has to be compared with the peak before it is cleared, or a run that ends here
  // would be lost.
  s_.longest_unchecked_run = std::max(s_.longest_unchecked_run, run_);
  run_ = 0;
  bump(s_.check_ins);
}

void SignalWalk::agent_action() {
  bump(s_.agent_actions);
  bump(run_);
}

// Tracks failures until a pass settles them. Two failures and then a pass give failures 2, passes
// 1 and resolved_failures 2, and the streak starts again from 0. The pass also settles a waiting
// correction; that is a flag and not a count, so two corrections before one pass resolve as one.
void SignalWalk::outcome(bool failed) {
  if (failed) {
    bump(s_.failures);
    bump(streak_);
    latest_failed_ = true;
    return;
  }
  latest_failed_ = false;
  bump(s_.passes);
  bump(s_.resolved_failures, streak_);
  streak_ = 0;
  if (correction_waiting_) {
    bump(s_.resolved_corrections);
    correction_waiting_ = false;
  }
}

std::expected<void, SignalError> SignalWalk::take(const protocol::AgentSessionEvent& e) {
  // The time is checked before anything is counted, so a refused event leaves the walk as it was.
  if (!time::parse_rfc3339(e.observed_at)) return std::unexpected(SignalError{e.id, e.observed_at});
  // A missing summary reads as empty text. The view points into the event and is used within this
  // call, while previous_prompt_ takes a copy.
  const std::string_view summary = e.summary ? std::string_view(*e.summary) : std::string_view();
  switch (e.kind) {
    case AgentSessionEventKind::kTaskPrompt: {
      const bool human = e.authorship && e.authorship->authorship == protocol::Authorship::kHuman;
      // A repeat is the same text as the event directly before it, when that was a prompt too.
      // Empty summaries never count as repeats, as they say nothing about being the same prompt.
      const bool repeat = previous_prompt_ && !summary.empty() && *previous_prompt_ == summary;
      // A prompt without an authorship record is treated as not human. The break leaves the switch
      // but not the function, so the prompt is still remembered at the end.
      if (!human || repeat) break;
      check_in();
      bump(s_.prompts);
      // latest_failed_ stays set until an outcome passes, so several prompts after one failure all
      // count as reacting.
      bump(latest_failed_ ? s_.reacting_prompts : s_.steering_prompts);
      if (helm_day::handoff_opener(summary)) bump(s_.handoff_prompts);
      if (thresholds::names_something_concrete(summary)) bump(s_.specific_prompts);
      // The counter already includes this prompt, so the test covers the first three counted
      // prompts of the walk.
      if (s_.prompts <= 3 && thresholds::states_a_constraint(summary)) bump(s_.early_constraints);
      if (thresholds::is_ambiguous(summary)) bump(s_.ambiguous_prompts);
      if (pause::thresholds::is_correction(summary)) {
        bump(s_.corrections);
        correction_waiting_ = true;
        auto& seen = corrections_seen_[normalise(summary)];
        bump(seen);
        // The first time is not a repeat: the same correction made three times gives corrections 3
        // and repeated_corrections 2.
        if (seen > 1) bump(s_.repeated_corrections);
      }
      break;
    }
    case AgentSessionEventKind::kToolCall:
      agent_action();
      // A call without a summary is still an action, but cannot be told to be a read or an edit.
      if (!e.summary) break;
      if (pause::thresholds::is_read_summary(summary)) {
        bump(s_.reads);
        // The paths stay for the rest of the walk, and a later accept looks its files up here.
        // Reads that come after an accept do not change how it was counted.
        for (const auto& f : e.files_touched) read_paths_.insert(f);
      } else if (thresholds::is_edit_summary(summary)) {
        bump(s_.edits);
      }
      break;
    case AgentSessionEventKind::kCommandResult:
      agent_action();
      // A result without an exit code counts as an action but neither fails nor passes, so it
      // leaves the streak alone.
      if (e.exit_code) outcome(*e.exit_code != 0);
      break;
    case AgentSessionEventKind::kTestResult:
      agent_action();
      if (e.test_passed) outcome(!*e.test_passed);
      break;
    case AgentSessionEventKind::kFileTouch:
      agent_action();
      bump(s_.edits);
      break;
    case AgentSessionEventKind::kUserDecision: {
      // Any other decision, or an accept that names no file, shows the developer was present but
      // gives nothing to inspect, so it ends the run and touches no accept counter.
      if (e.decision != protocol::AgentDecision::kAccepted || e.files_touched.empty()) {
        check_in();
        break;
      }
      bump(s_.accepts);
      // One touched file that was read is enough: accepting a.cpp and b.cpp after reading a.cpp is
      // inspected. Paths are compared as exact strings.
      const bool inspected =
          std::ranges::any_of(e.files_touched, [&](const std::string& f) { return read_paths_.contains(f); });
      if (inspected) bump(s_.inspected_accepts);
      const bool consequential = std::ranges::any_of(
          e.files_touched, [](const std::string& f) { return pause::thresholds::is_high_consequence_path(f); });
      if (consequential) bump(s_.consequential_accepts);
      if (consequential && inspected) bump(s_.inspected_consequential_accepts);
      // An accept without a prior read does not end the unchecked run, so actions before and after
      // it add up to one longer run.
      if (inspected) {
        check_in();
      } else {
        bump(s_.rubber_stamped_accepts);
      }
      break;
    }
    // These kinds change no counter, yet they still clear previous_prompt_ below, so the same
    // prompt after one of them counts anew.
    case AgentSessionEventKind::kPlan:
    case AgentSessionEventKind::kAssistantMessage:
    case AgentSessionEventKind::kStop:
      break;
  }
  // This runs for prompts that were not counted as well, so a human prompt that directly follows
  // the same text from another author is skipped as a repeat.
  if (e.kind == AgentSessionEventKind::kTaskPrompt) {
    previous_prompt_.emplace(summary);
  } else {
    previous_prompt_.reset();
  }
  return {};
}

// The open run and the unsettled streak go into a copy, so the walk can be asked midway and then
// take more events without counting them twice.
FactorSignals SignalWalk::signals() const {
  FactorSignals out = s_;
  out.longest_unchecked_run = std::max(out.longest_unchecked_run, run_);
  out.abandoned_failures = streak_;
  return out;
}

std::expected<FactorSignals, SignalError> signals_from_events(std::span<const protocol::AgentSessionEvent> events) {
  SignalWalk walk;
  for (const auto& e : events) {
    // The first unreadable time ends the whole reading; the counts made so far are dropped rather
    // than returned as a partial result.
    if (auto taken = walk.take(e); !taken) return std::unexpected(std::move(taken.error()));
  }
  return walk.signals();
}

}  // namespace signals

// ---------------------------------------------------------------- stage 3

namespace factors {

// Gives five entries in a fixed order: direction, delegation, communication, vigilance, recovery.
// Each branch pushes one, observed or not, because five_factor_day matches them to its weights by
// position. A new or moved factor needs the same change in every weight row.
std::vector<FactorScore> score_factors(const FactorSignals& s) {
  std::vector<FactorScore> out;

  if (s.prompts > 0) {
    std::vector<FactorEvidence> ev;
    ev.push_back({"steering_prompts", s.steering_prompts,
                  fmt::format("{} of {} prompts set direction rather than responding to a failure",
                              s.steering_prompts, s.prompts)});
    if (s.reacting_prompts > 0) {
      ev.push_back({"reacting_prompts", s.reacting_prompts,
                    fmt::format("{} prompts came straight after a failed command or test", s.reacting_prompts)});
    }
    if (s.handoff_prompts > 0) {
      ev.push_back({"handoff_prompts", s.handoff_prompts,
                    fmt::format("{} of {} prompts handed the decision to the agent", s.handoff_prompts, s.prompts)});
    }
    const std::uint64_t directed = sat_add(s.steering_prompts, s.reacting_prompts);
    const float steer = directed == 0 ? 0.0F : ratio(s.steering_prompts, directed);
    // With 10 prompts, 8 steering, 2 reacting and 2 of them handoffs, this is 0.8 × (1 − 0.2) =
    // 0.64, a score of 64.
    out.push_back(observed(Factor::kDirection, steer * (1.0F - ratio(s.handoff_prompts, s.prompts)), std::move(ev)));
  } else {
    out.push_back(unobserved(Factor::kDirection));
  }

  if (s.check_ins > 0 && s.agent_actions > 0) {
    const float r = ratio(s.agent_actions, s.check_ins);
    // From 3 to 15 actions per check-in score in full, and both sides fall off: 1.5 actions give
    // 1.5 / 3 = 0.5 and 30 give 15 / 30 = 0.5.
    const float v = r < 3.0F ? r / 3.0F : r > 15.0F ? 15.0F / r : 1.0F;
    std::vector<FactorEvidence> ev;
    ev.push_back({"actions_between_check_ins", s.agent_actions,
                  fmt::format("{:.1f} agent actions per check-in across {} check-ins", r, s.check_ins)});
    ev.push_back({"longest_unchecked_run", s.longest_unchecked_run,
                  fmt::format("longest run without a check-in: {} actions", s.longest_unchecked_run)});
    out.push_back(observed(Factor::kDelegation, v, std::move(ev)));
  } else {
    out.push_back(unobserved(Factor::kDelegation));
  }

  if (s.prompts > 0) {
    std::vector<FactorEvidence> ev;
    ev.push_back({"specific_prompts", s.specific_prompts,
                  fmt::format("{} of {} prompts named a file, path, or URL", s.specific_prompts, s.prompts)});
    if (s.early_constraints > 0) {
      ev.push_back({"early_constraints", s.early_constraints,
                    fmt::format("{} constraints were stated in the opening prompts", s.early_constraints)});
    }
    if (s.ambiguous_prompts > 0) {
      ev.push_back({"ambiguous_prompts", s.ambiguous_prompts,
                    fmt::format("{} of {} prompts named nothing concrete", s.ambiguous_prompts, s.prompts)});
    }
    // One prompt can both name a file and state a constraint, so the sum may pass the prompt
    // count: 3 + 2 over 4 prompts is held to 1. One ambiguous prompt of the 4 then leaves 0.75.
    const float specific = std::min(ratio(sat_add(s.specific_prompts, s.early_constraints), s.prompts), 1.0F);
    out.push_back(observed(Factor::kCommunication, specific * (1.0F - ratio(s.ambiguous_prompts, s.prompts)),
                           std::move(ev)));
  } else {
    out.push_back(unobserved(Factor::kCommunication));
  }

  if (s.accepts > 0) {
    float v = ratio(s.inspected_accepts, s.accepts);
    if (s.consequential_accepts > 0) {
      // Changes to high-consequence paths carry 40% of the value once there are any. With 3 of 4
      // accepts inspected and the one consequential accept not, this is 0.6 × 0.75 + 0 = 0.45.
      v = 0.6F * v + 0.4F * ratio(s.inspected_consequential_accepts, s.consequential_accepts);
    }
    const float q = ratio(s.rubber_stamped_accepts, s.accepts);
    v = v * (1.0F - q);
    // Uninspected accepts already scaled the value down; from half of them on it is also held to
    // 0.2. At one of two, with the consequential one inspected, 0.7 × 0.5 = 0.35 becomes 0.2.
    if (q >= 0.5F) v = std::min(v, 0.2F);
    std::vector<FactorEvidence> ev;
    ev.push_back({"inspected_accepts", s.inspected_accepts,
                  fmt::format("{} of {} accepted changes had a touched file opened first", s.inspected_accepts,
                              s.accepts)});
    if (s.rubber_stamped_accepts > 0) {
      ev.push_back({"rubber_stamped_accepts", s.rubber_stamped_accepts,
                    fmt::format("{} accepted changes had no touched file opened before the accept",
                                s.rubber_stamped_accepts)});
    }
    if (s.consequential_accepts > 0) {
      ev.push_back({"consequential_accepts", s.consequential_accepts,
                    fmt::format("{} of {} changes to high-consequence paths were opened first",
                                s.inspected_consequential_accepts, s.consequential_accepts)});
    }
    out.push_back(observed(Factor::kVigilance, v, std::move(ev)));
  } else if (s.reads > 0 || s.edits > 0) {
    // Without accepts, the balance of reads to edits stands in: 2 reads against 4 edits give 0.5,
    // and reads beyond the edits add nothing more.
    const float v = std::min(ratio(s.reads, edit_divisor(s)), 1.0F);
    std::vector<FactorEvidence> ev;
    ev.push_back({"reads_per_edit", s.reads, fmt::format("{} reads against {} edits", s.reads, s.edits)});
    out.push_back(observed(Factor::kVigilance, v, std::move(ev)));
  } else {
    out.push_back(unobserved(Factor::kVigilance));
  }

  const std::uint64_t troubles = sat_add(s.corrections, s.failures);
  if (troubles > 0) {
    const std::uint64_t n = sat_add(s.resolved_corrections, s.resolved_failures);
    std::vector<FactorEvidence> ev;
    ev.push_back({"resolved", n,
                  fmt::format("{} of {} corrections and failures ended in a passing result", n, troubles)});
    if (s.repeated_corrections > 0) {
      ev.push_back({"repeated_corrections", s.repeated_corrections,
                    fmt::format("{} corrections had already been made verbatim that day", s.repeated_corrections)});
    }
    if (s.abandoned_failures > 0) {
      ev.push_back({"abandoned_failures", s.abandoned_failures,
                    fmt::format("{} failures were still unresolved when the work stopped", s.abandoned_failures)});
    }
    // With 2 corrections, one of them repeated, 2 failures and 3 of the 4 resolved, this is 0.75 ×
    // (1 − 0.5) = 0.375, a score of 38. The floor of 1 covers a day that has failures but no
    // corrections.
    const float v = ratio(n, troubles) * (1.0F - ratio(s.repeated_corrections, std::max<std::uint64_t>(s.corrections, 1)));
    out.push_back(observed(Factor::kRecovery, v, std::move(ev)));
  } else {
    out.push_back(unobserved(Factor::kRecovery));
  }
  return out;
}

}  // namespace factors

namespace task_type {

// The first match wins, so a failing day is debugging even when it also has many reads. 6 reads
// against 2 edits are reviewing, 5 are not.
TaskReading classify(const FactorSignals& s) {
  const std::uint64_t outcomes = sat_add(s.failures, s.passes);
  const float p = outcomes == 0 ? 0.0F : ratio(s.failures, outcomes);
  TaskReading out;
  // reads >= 3 * d, without the product overflowing.
  const bool reviewing = s.reads > 0 && s.reads / 3 >= edit_divisor(s);
  // Debugging needs at least 3 failures and a share of 40%: 3 of 7 outcomes qualify, 3 of 8 do
  // not.
  if (outcomes > 0 && s.failures > 2 && p >= 0.4F) {
    out.task_type = TaskType::kDebugging;
  } else if (reviewing) {
    out.task_type = TaskType::kReviewing;
  } else if (s.edits >= 5) {
    out.task_type = TaskType::kBuilding;
  } else {
    out.task_type = TaskType::kUnclear;
  }
  out.observed = out.task_type != TaskType::kUnclear;
  out.evidence.push_back({"failures", s.failures,
                          fmt::format("{} of {} command and test outcomes failed ({:.0f}%)", s.failures, outcomes,
                                      p * 100.0F)});
  out.evidence.push_back(
      {"reads_and_edits", sat_add(s.reads, s.edits), fmt::format("{} reads against {} edits", s.reads, s.edits)});
  return out;
}

}  // namespace task_type

FiveFactorDay five_factor_day(const FactorSignals& signals, std::optional<double> judge) {
  auto factors = factors::score_factors(signals);
  const auto observed_count = static_cast<std::uint64_t>(std::ranges::count(factors, true, &FactorScore::observed));
  // One factor is too little for a score. The factors are still handed back, so the caller can
  // show what was observed.
  if (observed_count < 2) return NotEnoughEvidence{std::move(factors), observed_count, 2};

  TaskReading task = task_type::classify(signals);
  using Weights = std::array<float, 5>;
  // The columns follow the order of score_factors, and each row adds up to 100.
  const Weights weights = [&]() -> Weights {
    switch (task.task_type) {
      case TaskType::kDebugging:
        return {15, 15, 15, 25, 30};
      case TaskType::kBuilding:
        return {30, 15, 25, 20, 10};
      case TaskType::kReviewing:
        return {15, 10, 15, 45, 15};
      case TaskType::kUnclear:
        break;
    }
    return {20, 20, 20, 20, 20};
  }();
  float weighted = 0.0F;
  float total = 0.0F;
  for (std::size_t i = 0; i < factors.size(); ++i) {
    if (!factors[i].score) continue;
    weighted += weights[i] * static_cast<float>(*factors[i].score);
    total += weights[i];
  }
  // Dividing by the weights actually used spreads the share of unobserved factors over the others.
  // On an unclear day with direction 80 and recovery 40 alone, this is (1600 + 800) / 40 = 60.
  float u = total == 0.0F ? 50.0F : weighted / total;
  // Without a known kind of work the mean is drawn halfway towards the middle: 60 becomes 55.
  if (task.task_type == TaskType::kUnclear) u = (u - 50.0F) * 0.5F + 50.0F;
  const float q = signals.accepts == 0 ? 0.0F : ratio(signals.rubber_stamped_accepts, signals.accepts);

  // Maps 0 to 100 onto 250 to 849, so 55 gives about 579. The points above 849 are left to the
  // judge.
  float w = std::clamp(u, 0.0F, 100.0F) / 100.0F * 599.0F + 250.0F;
  if (judge && !std::isnan(*judge)) {
    // The lift is computed in 64-bit and added in 32-bit.
    const double lift = std::clamp(*judge, 0.0, 100.0) / 100.0 * 249.0;
    w += static_cast<float>(lift);
  }
  // Takes up to 200 points off by the share of uninspected accepts: one in four costs 50.
  w += q * -200.0F;
  const bool capped = q >= 0.5F;
  // The cap comes after the judge's lift, so no judge score can bring such a day above 600.
  if (capped) w = std::min(w, 600.0F);
  // 849 is 250 + 599, the most the factors give by themselves. With a judge the sum could reach
  // 1098, which is why it is held to 999.
  const std::int32_t ceiling = judge ? 999 : 849;
  const std::int32_t score = std::clamp(round_saturating<std::int32_t>(w, 250), 250, ceiling);

  Scored out;
  out.score = static_cast<std::uint16_t>(score);
  out.band = helm_day::band_of(score);
  // Starts at 40 points and widens by 25 for a missing factor and by 80 for an unclear kind of
  // work: 3 observed factors on an unclear day give 40 + 50 + 80 = 170. At least 2 are observed
  // here, so the value stays at or below 195.
  out.uncertainty_pts = static_cast<std::uint16_t>(40 + 25 * (5 - observed_count) +
                                                   (task.task_type == TaskType::kUnclear ? 80 : 0));
  out.deterministic_only = !judge.has_value();
  out.rubber_stamp_capped = capped;
  out.task = std::move(task);
  out.factors = std::move(factors);
  return out;
}

std::vector<ShareableHelm> shareable_directions(std::span<const std::optional<std::uint16_t>> scores) {
  std::vector<ShareableHelm> out;
  out.reserve(scores.size());
  std::optional<std::int32_t> last;
  for (const auto& s : scores) {
    if (!s) {
      // An unscored day leaves last alone, so the next scored day is compared across the gap: 500,
      // none, 530 gives unknown, unknown, rising.
      out.push_back(ShareableHelm::kUnknown);
      continue;
    }
    const std::int32_t score = *s;
    if (!last) {
      out.push_back(ShareableHelm::kUnknown);
    } else {
      const std::int32_t diff = score - *last;
      // A change of up to 25 points either way is steady, so 500 to 525 is steady and 500 to 526
      // is rising.
      out.push_back(diff >= 26 ? ShareableHelm::kRising : diff <= -26 ? ShareableHelm::kFalling : ShareableHelm::kSteady);
    }
    // The reference moves on even after a steady day, so a slow climb of 20 points a day reads as
    // steady throughout.
    last = score;
  }
  return out;
}

}  // namespace dadid::daemon::helm_factors
