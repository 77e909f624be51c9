/*
 * Derives a draft from the order, kinds and results of a session's events, without calling a
 * model. Four rules each read the event list on their own and share one evidence collector, to
 * which they add the ids of the events they used. The collector drops repeats, so an event that
 * serves two rules, such as a failing test that is also the last result, is listed where it was
 * first used. Conventions and rationale are not filled in here.
 */
#include <algorithm>

#include <fmt/format.h>

#include "daemon/extract/extractor.hpp"

namespace dadid::daemon::extract {

namespace {

using protocol::AgentSessionEvent;
using Kind = protocol::AgentSessionEventKind;

constexpr std::size_t kTextCap = 8192;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A result that lacks its exit code or test verdict is unknown, not failed. A tool call followed
// by such a result can therefore still count as working.
bool is_failure(const AgentSessionEvent& e) {
  switch (e.kind) {
    case Kind::kCommandResult:
      return e.exit_code && *e.exit_code != 0;
    case Kind::kTestResult:
      return e.test_passed && !*e.test_passed;
    case Kind::kUserDecision:
      return e.decision == protocol::AgentDecision::kRejected;
    default:
      return false;
  }
}

void push_evidence(EvidenceCollector& evidence, const AgentSessionEvent& e) {
  evidence.push(e.id);
  if (e.artifact) evidence.push(e.artifact->id);
}

std::optional<std::string> problem_of(const std::vector<AgentSessionEvent>& events, EvidenceCollector& evidence) {
  // Only the first prompt names the problem; later prompts are follow-ups.
  auto first = std::ranges::find(events, Kind::kTaskPrompt, &AgentSessionEvent::kind);
  // If the first prompt has no summary there is no problem at all; a later prompt with a summary
  // does not stand in for it.
  if (first == events.end() || !first->summary) return std::nullopt;
  push_evidence(evidence, *first);
  return truncate_text(*first->summary);
}

// A tool call is judged by the events between it and the next tool call, and one failure there
// rules it out. For call A, exit 1, call B, exit 0, the result is "B". A call with nothing after
// it counts as working.
std::optional<std::string> working_approach_of(const std::vector<AgentSessionEvent>& events,
                                               EvidenceCollector& evidence) {
  std::string joined;
  bool any = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != Kind::kToolCall) continue;
    bool failed = false;
    for (std::size_t j = i + 1; j < events.size() && events[j].kind != Kind::kToolCall; ++j) {
      if (is_failure(events[j])) {
        failed = true;
        break;
      }
    }
    if (failed || !events[i].summary) continue;
    push_evidence(evidence, events[i]);
    if (any) joined += "; ";
    joined += *events[i].summary;
    // A flag rather than a test for empty text: a summary that is present but empty still makes
    // the approach present and still gets its separator.
    any = true;
  }
  if (!any) return std::nullopt;
  // The cut applies to the joined text, so evidence may name calls whose summaries were cut off.
  return truncate_text(joined);
}

std::vector<std::string> failed_approaches_of(const std::vector<AgentSessionEvent>& events,
                                              EvidenceCollector& evidence) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (!is_failure(e)) continue;
    // Evidence is recorded before the summary is tested, so a failure without a summary is still
    // cited although it adds no entry.
    push_evidence(evidence, e);
    if (e.summary) out.push_back(truncate_text(*e.summary));
  }
  return out;
}

std::optional<std::string> outcome_of(const protocol::AgentSession& session,
                                      const std::vector<AgentSessionEvent>& events, EvidenceCollector& evidence) {
  // Searching from the back lets position decide between commands and tests: passed tests followed
  // by a command with exit code 1 give "exit 1".
  auto last = std::ranges::find_if(events.rbegin(), events.rend(), [](const AgentSessionEvent& e) {
    return e.kind == Kind::kCommandResult || e.kind == Kind::kTestResult;
  });
  // Without any result, the end time of the session is the sole sign of an outcome, and no event
  // is cited for it.
  if (last == events.rend()) return session.ended_at ? std::optional<std::string>("ended") : std::nullopt;
  push_evidence(evidence, *last);
  if (last->kind == Kind::kCommandResult)
    return last->exit_code ? fmt::format("exit {}", *last->exit_code) : std::string("command result");
  if (!last->test_passed) return std::string("test result");
  return std::string(*last->test_passed ? "tests passed" : "tests failed");
}

}  // namespace

void EvidenceCollector::push(std::string_view id) {
  if (ids_.size() >= kCap) return;
  if (std::ranges::find(ids_, id) != ids_.end()) return;
  ids_.emplace_back(id);
}

std::string truncate_text(std::string_view text) {
  if (text.size() <= kTextCap) return std::string(text);
  // Here the text is longer than the cap, so text[end] is in range. A three-byte character
  // starting at byte 8188 has a continuation byte at 8189, so the cut moves back to 8188 and the
  // result is 8191 bytes long.
  std::size_t end = kTextCap - kEllipsis.size();
  // Back off continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

Result<protocol::SessionMemoryDraft> StructuredExtractor::extract(const protocol::AgentSession& session,
                                                                  const std::vector<AgentSessionEvent>& events,
                                                                  std::string_view created_at) const {
  EvidenceCollector evidence;
  protocol::SessionMemoryDraft draft;
  draft.id = "draft_" + session.id;
  draft.session_id = session.id;
  // The rules push evidence in this order, so the list starts with the problem.
  draft.problem = problem_of(events, evidence);
  draft.working_approach = working_approach_of(events, evidence);
  draft.failed_approaches = failed_approaches_of(events, evidence);
  draft.outcome = outcome_of(session, events, evidence);
  // Taking the ids moves them out of the collector, so this has to follow the last rule.
  draft.evidence_refs = evidence.take();
  draft.redaction_policy_version = session.redaction_policy_version;
  draft.status = protocol::DraftStatus::kUnreviewed;
  draft.extractor = protocol::ExtractorKind::kStructured;
  draft.created_at = std::string(created_at);
  draft.do_not_share = false;
  return draft;
}

}  // namespace dadid::daemon::extract
