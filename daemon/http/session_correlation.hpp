#pragma once

// GET /session-correlation: which agents did what in one working tree, as one
// time-ordered timeline of session starts and session events.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::session_correlation {

using net::server::Request;
using net::server::Response;

inline constexpr std::int64_t kSessionLimit = 200;
inline constexpr std::size_t kTimelineCap = 5000;

// Session starts order before events at the same time.
enum class TimelineEntryType { SessionStart, Event };

struct SortKey {
  std::string at;
  TimelineEntryType type = TimelineEntryType::SessionStart;
  std::string agent;
  std::string session_id;
  std::string entry_id;
  friend auto operator<=>(const SortKey&, const SortKey&) = default;
};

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
  // A generic map: keys come out in ascending order, absent ones left out.
  nlohmann::json to_json() const;
};

// Every session start and every event of a known session, stably sorted by
// `SortKey`, at most `cap` entries.
std::vector<TimelineEntry> build_timeline(const store::WorktreeCorrelation& correlation, std::size_t cap);

// The query record: the `worktree` key; other keys are ignored.
struct Query {
  std::optional<std::string> worktree;
};
std::expected<Query, std::string> read_query(std::string_view query);

Answer session_correlation(const AppState& state, Request& req, const Query& query);

}  // namespace dadid::daemon::http::session_correlation
