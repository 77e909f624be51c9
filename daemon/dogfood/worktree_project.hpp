#pragma once

// The next-action engine: captured agent sessions grouped into worktree
// projects, and for each project the next step of one fixed spec workflow
// (write the spec, Claude then Codex review, incorporate findings, Claude then
// Codex junior-dev audit, move on to plans), judged from the events'
// summaries alone. Pure: no I/O, no model, no clock.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/confidence.hpp"

namespace dadid::daemon::dogfood {

// One session with its events, oldest first.
struct AgentSessionBundle {
  protocol::AgentSession session;
  std::vector<protocol::AgentSessionEvent> events;
};

enum class ProjectKeyKind { kWorktree, kRepoBranch, kSession };

// How sure the grouping is that a project is one piece of work.
enum class ScopeKind { kLocalWorktree, kRepoFallback, kSessionFallback };
constexpr auto json_enum(ScopeKind) {
  return json::enum_spec("ScopeKind", "local_worktree", "repo_fallback", "session_fallback");
}

struct WorktreeProjectKey {
  std::string key;    // grouping key
  std::string label;  // shown to the user
  ProjectKeyKind kind = ProjectKeyKind::kSession;
};

struct WorktreeProject {
  WorktreeProjectKey key;
  ScopeKind scope_kind = ScopeKind::kSessionFallback;
  protocol::Confidence confidence = protocol::Confidence::kLow;
  std::vector<AgentSessionBundle> bundles;  // at least one, by session id
};

// The workflow's steps, in order.
enum class DogfoodNextAction {
  kWriteSpec,
  kRunClaudeSpecReview,
  kRunCodexSpecReview,
  kIncorporateSpecFindings,
  kRunClaudeJuniorSpecReview,
  kRunCodexJuniorSpecReview,
  kMoveToWritingPlans,
};
constexpr auto json_enum(DogfoodNextAction) {
  return json::enum_spec("DogfoodNextAction", "write_spec", "run_claude_spec_review", "run_codex_spec_review",
                         "incorporate_spec_findings", "run_claude_junior_spec_review", "run_codex_junior_spec_review",
                         "move_to_writing_plans");
}

// The step with its display label and the reason it was chosen.
struct NextActionChoice {
  DogfoodNextAction next = DogfoodNextAction::kWriteSpec;
  std::string label;
  std::string reason;
};
NextActionChoice action(DogfoodNextAction next, std::string_view label, std::string_view reason);

// Where an event stands in its project's timeline: the events of all its
// sessions ordered by observedAt, session id, event id.
struct TimelineKey {
  std::string observed_at;
  std::string session_id;
  std::string event_id;
  friend auto operator<=>(const TimelineKey&, const TimelineKey&) = default;
};

// What one project's event texts show: for each fact, the last event in the
// timeline that shows it. Events fold in any order, and the facts of parts
// of a project (its sessions) merge, so no timeline is ever held whole.
struct DogfoodFacts {
  std::optional<TimelineKey> spec_written;
  std::optional<TimelineKey> claude_review;
  std::optional<TimelineKey> codex_review;
  std::optional<TimelineKey> claude_junior_review;
  std::optional<TimelineKey> codex_junior_review;
  std::optional<TimelineKey> findings;
  std::optional<TimelineKey> incorporation;  // set exactly when one was seen

  // One event of the session `session_id`, run by `agent`.
  void fold(const protocol::AgentSessionEvent& e, const std::string& session_id, protocol::AgentKind agent);
  void merge(const DogfoodFacts& other);
};

// The one form of a worktree path that grouping and look-ups compare: Unicode
// white space trimmed, then trailing "/" removed. Empty when nothing is left.
std::string_view normalized_worktree_path(std::string_view path);

WorktreeProjectKey project_key_from_session(const protocol::AgentSession& session);

// Projects by key text; bundles inside a project by session id (stable).
std::vector<WorktreeProject> group_by_worktree_project(std::vector<AgentSessionBundle> bundles);

// Phrase tests over lower-cased text.
bool incorporated_findings(std::string_view text);
bool is_spec_review(std::string_view text);
bool is_junior_review(std::string_view text);
// For a text that reports no incorporation: whether it reports problems that
// a negation ("no issues") does not cancel.
bool reports_findings(std::string_view text);

DogfoodFacts facts_of(const WorktreeProject& project);
NextActionChoice choose_next_action(const DogfoodFacts& facts);
NextActionChoice derive_next_action(const WorktreeProject& project);

}  // namespace dadid::daemon::dogfood
