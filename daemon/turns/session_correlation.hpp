#pragma once

// Which agents did what in one working tree: one time-ordered timeline of
// the session starts and session events recorded there. A missing worktree
// is InvalidInput; a failed read, a DaemonError whose message names it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/transcript.hpp"

namespace dadid::daemon::session_correlation {

using net::server::Request;
// The ledger alone, as the transcript reads it.
using Deps = turns::Deps;

inline constexpr std::int64_t kSessionLimit = 200;
inline constexpr std::size_t kTimelineCap = 5000;

// Session starts order before events at the same time.
enum class TimelineEntryType { SessionStart, Event };
constexpr auto json_enum(TimelineEntryType) { return json::enum_spec("TimelineEntryType", "session_start", "event"); }

struct SortKey {
  std::string at;
  TimelineEntryType type = TimelineEntryType::SessionStart;
  std::string agent;
  std::string session_id;
  std::string entry_id;
  friend auto operator<=>(const SortKey&, const SortKey&) = default;
};

// Written with sorted keys, absent ones left out.
struct TimelineEntry {
  std::string at;
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  std::string session_id;
  std::string entry_id;
  TimelineEntryType type = TimelineEntryType::SessionStart;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> title;
  std::optional<protocol::AgentSessionEventKind> event_kind;
  std::optional<std::string> summary;
  std::optional<std::int64_t> exit_code;
  std::optional<bool> test_passed;
  std::optional<protocol::AgentDecision> decision;

  static SortKey sort_key(const TimelineEntry& entry);
};
DADID_JSON_WRITE_RECORD(TimelineEntry);

// Every session start and every event of a known session, stably sorted by
// `SortKey`, at most `cap` entries.
std::vector<TimelineEntry> build_timeline(const store::WorktreeCorrelation& correlation, std::size_t cap);

// The query: the `worktree`, trimmed; other keys are ignored.
struct Query {
  std::optional<std::string> worktree;
};

struct Correlation {
  std::size_t session_count = 0;
  std::vector<TimelineEntry> timeline;
  bool truncated = false;
  std::string worktree;
};
DADID_JSON_WRITE_RECORD(Correlation);

Result<Correlation> correlate(const Deps& deps, const Request& req, const Query& query);

}  // namespace dadid::daemon::session_correlation
