#pragma once

// The only reader and writer of the capture tables `agent_sessions` and
// `agent_session_events`. The `raw_json` column is the authoritative copy of
// each record; the projected columns (agent, repo, kind, times, authorship)
// are written from the same record in the same statement and serve only for
// filtering, grouping and ordering.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/authorship.hpp"
#include "dadid_json/record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// The enum's JSON wire value without quotes, as stored in enum columns.
template <json::JsonEnum E>
std::string enum_token(E value) {
  return std::string(json::to_wire(value));
}

// An `agent` column text back to its agent; an unknown text fails with
// "unknown agent token {quoted token}: {reader message}".
Result<protocol::AgentKind> agent_from_token(std::string_view token);

// An optional basis text back to its basis; absent or unknown is unspecified.
protocol::AuthorshipBasis basis_from_token(const std::optional<std::string>& token);

// One captured task prompt with its session's agent, repo and branch.
struct CapturedPrompt {
  std::string event_id;
  std::string session_id;
  std::string observed_at;
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> summary;
  protocol::Authorship authorship = protocol::Authorship::kUnknown;
  protocol::AuthorshipBasis authorship_basis = protocol::AuthorshipBasis::kUnspecified;

  friend bool operator==(const CapturedPrompt&, const CapturedPrompt&) = default;
};

// The sessions recorded in one worktree, oldest first, and their events.
struct WorktreeCorrelation {
  std::vector<protocol::AgentSession> sessions;
  std::vector<protocol::AgentSessionEvent> events;
};

// Per-agent capture health: sessions, the newest event (or start of a
// session without events) and the newest prompt.
struct AgentCaptureHealth {
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  std::uint64_t session_count = 0;
  std::optional<std::string> last_event_at;
  std::optional<std::string> last_prompt_at;
  std::optional<std::string> last_prompt_session_id;
  std::optional<std::string> last_prompt_repo;
  std::optional<std::string> last_prompt_branch;

  friend bool operator==(const AgentCaptureHealth&, const AgentCaptureHealth&) = default;
};

// The newest task prompt of one agent.
struct LastPrompt {
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  std::string observed_at;
  std::string session_id;
  std::optional<std::string> repo;
  std::optional<std::string> branch;

  friend bool operator==(const LastPrompt&, const LastPrompt&) = default;
};

struct SessionRepositoryRef {
  std::string repository_id;
  std::string display_label;

  friend bool operator==(const SessionRepositoryRef&, const SessionRepositoryRef&) = default;
};

// Rows removed by a session deletion, for the deletion audit.
struct SessionDeletion {
  std::int64_t events = 0;
  std::int64_t sessions = 0;
};

// The ids of the newest sessions, in `list_recent_sessions`' order and
// failing as it does on a row that does not decode. A row whose stored JSON
// is what it was at the last call is not decoded again: the codify step
// lists the same sessions on every prompt.
class RecentSessionIds {
 public:
  Result<std::vector<std::string>> list(const LedgerPool& pool, std::int64_t limit);

 private:
  using Decoded = std::unordered_map<std::string, std::string>;
  std::mutex mutex_;
  // The last call's rows: stored JSON to the id it decodes to; none before
  // the first call (a listing made per call costs no allocation for it).
  std::shared_ptr<const Decoded> decoded_;
};

// Where a session's events stand: `rewrites`, the counter the ledger's
// triggers raise on every update or delete of its events and every insert
// before a prompt, and the number of its events, which any other insert
// raises. While the events change the pair only grows, never coming back to
// an earlier value, so something folded from the events read after the pair
// was read holds for as long as the same pair is read again.
struct SessionEventsMark {
  std::int64_t rewrites = 0;
  std::int64_t events = 0;
  friend bool operator==(const SessionEventsMark&, const SessionEventsMark&) = default;
};

class AgentSessionStore {
 public:
  explicit AgentSessionStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Inserts, or replaces everything but the first start: `started_at` and the
  // stored JSON's `startedAt` keep the first value the ledger saw.
  Result<void> upsert_session(const protocol::AgentSession& session) const;

  Result<std::optional<protocol::AgentSession>> get_session(std::string_view session_id) const;
  // Newest first by start, then id.
  Result<std::vector<protocol::AgentSession>> list_recent_sessions(std::int64_t limit) const;
  // Sessions that started at or after `instant`, are still open, or ended at
  // or after it; newest first.
  Result<std::vector<protocol::AgentSession>> list_sessions_active_since(std::string_view instant) const;
  // Sessions whose worktree path equals `worktree_path` once trailing
  // slashes are removed on both sides; newest first.
  Result<std::vector<protocol::AgentSession>> list_sessions_for_worktree(std::string_view worktree_path,
                                                                         std::int64_t limit) const;
  // Sessions whose stored worktree path contains `needle` and that `keep`
  // accepts, given that path; newest first by start, then id, at most
  // `limit`. The caller's own path rule decides; the text match only
  // narrows the rows it sees.
  Result<std::vector<protocol::AgentSession>> list_sessions_by_worktree(
      std::string_view needle, std::int64_t limit, const std::function<bool(std::string_view)>& keep) const;

  // Stores an event of a stored session; an id already stored is left
  // unchanged, silently. (Live events are appended by the IntakeWriter.)
  Result<void> import_event(const protocol::AgentSessionEvent& event) const;

  // Oldest first by observation time, then id.
  Result<std::vector<protocol::AgentSessionEvent>> list_events(std::string_view session_id) const;
  // The events of all the sessions merged in (observed_at, id) order; no
  // query for an empty list.
  Result<std::vector<protocol::AgentSessionEvent>> list_events_for_sessions(
      const std::vector<std::string>& session_ids) const;
  // The same events in the same order, each decoded and handed to `each` in
  // turn and not kept: a reader's memory then follows one event, not the
  // sessions' history. A row that does not decode ends the read with the
  // error `list_events_for_sessions` gives.
  Result<void> for_each_event_of_sessions(const std::vector<std::string>& session_ids,
                                          const std::function<void(protocol::AgentSessionEvent&&)>& each) const;
  // The session's events in `list_events` order, each decoded and handed to
  // `each` together with the session's event count (read in the same
  // statement, so the two agree), and not kept: a reader's memory follows
  // one event, not the session. Errors read as `list_events`' do: a failing
  // step wins over a row that does not decode, and the first such row ends
  // the read once every row has been stepped through.
  Result<void> for_each_event(std::string_view session_id,
                              const std::function<void(std::int64_t count, protocol::AgentSessionEvent&&)>& each) const;
  // The event at 0-based `position` of the session in `list_events` order,
  // or none past the end.
  Result<std::optional<protocol::AgentSessionEvent>> event_at(std::string_view session_id,
                                                              std::int64_t position) const;
  // The `limit` most recent tool-call, user-decision, command-result and
  // test-result events of every other session, oldest of them first.
  Result<std::vector<protocol::AgentSessionEvent>> behaviour_before(std::string_view excluded_session_id,
                                                                    std::int64_t limit) const;
  // The newest `limit` sessions of the worktree, listed oldest first, with
  // their events.
  Result<WorktreeCorrelation> correlate_worktree(std::string_view worktree_path, std::int64_t limit) const;
  // Task prompts, newest first.
  Result<std::vector<CapturedPrompt>> recent_prompts(std::int64_t limit) const;

  // Removes the session's events, then the session row, on the caller's
  // open transaction (its artifacts must already be gone).
  static Result<SessionDeletion> delete_session_in_tx(Connection& tx, std::string_view session_id);

  Result<std::vector<LastPrompt>> last_prompt_per_agent() const;
  // One entry per agent with sessions, in agent text order.
  Result<std::vector<AgentCaptureHealth>> capture_health() const;
  // The mark of each given session, read from the index and the counters in
  // one statement (a session without events is marked 0 and 0).
  // In the order of `session_ids`.
  Result<std::vector<SessionEventsMark>> event_marks(const std::vector<std::string>& session_ids) const;
  // The mark of every session with events up to and including
  // `last_session` in id order (every session without it), by id; read
  // likewise in one statement.
  Result<std::map<std::string, SessionEventsMark, std::less<>>> event_marks_through(
      const std::optional<std::string>& last_session) const;
  // Linked repositories of the given sessions, ascending by session id;
  // sessions without a link are absent.
  Result<std::map<std::string, SessionRepositoryRef>> repository_refs_for_sessions(
      const std::vector<std::string>& session_ids) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
