#pragma once

// The review-before-merge guard's routes: the mode setting (read by any
// bearer client, changed only with the control token), the evaluation the
// agent's merge hook asks before it merges, the developer's review-complete
// marker and bypass (control token), the hook's heartbeat and the desktop
// app's activity view.
//
// Every store, pipeline and transaction failure is answered 500
// "internal: {daemon error}" (ErrorAnswer::daemon_error). The guard's own
// bodies refuse keys they do not list; the mode body ignores them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/merge_guard.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/merge_guard_store.hpp"

namespace dadid::daemon::http::merge_guard {

using net::server::Request;
using net::server::Response;

// PUT /settings/merge-guard.
struct SetModeBody {
  protocol::MergeGuardMode mode = protocol::MergeGuardMode::Advisory;
};
DADID_JSON_READ_RECORD(SetModeBody);

// POST /guard/review-before-merge. `agent` and `sessionId` are required
// and optional in turn, and otherwise unused.
struct GuardQueryBody {
  std::string workspace_root;
  std::string repo;
  std::string agent;
  std::optional<std::string> session_id;
  store::MergeCommandKind command_kind = store::MergeCommandKind::kGitMerge;
  std::optional<std::int64_t> pr_number;
};
DADID_JSON_READ_RECORD(GuardQueryBody);

// POST /guard/review-complete. The route, not the decoder, asks for the
// number and refuses a head.
struct ReviewCompleteBody {
  std::string workspace_root;
  std::string repo;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> reviewed_head;
};
DADID_JSON_READ_RECORD(ReviewCompleteBody);

// POST /guard/bypass.
struct BypassBody {
  std::string workspace_root;
  std::string repo;
  store::MergeCommandKind command_kind = store::MergeCommandKind::kGitMerge;
  std::optional<std::int64_t> pr_number;
  std::string reason;
};
DADID_JSON_READ_RECORD(BypassBody);

// POST /guard/heartbeat.
struct HeartbeatBody {
  std::string host;
  std::string session_id;
};
DADID_JSON_READ_RECORD(HeartbeatBody);

inline constexpr std::size_t kMaxBypassReasonBytes = 256;
inline constexpr std::size_t kMaxHeartbeatHostBytes = 64;
inline constexpr std::size_t kMaxHeartbeatSessionBytes = 128;

// GET /guard/activity: "limit" as text, once; other keys are ignored.
struct ActivityParams {
  std::optional<std::string> limit;
};
std::expected<ActivityParams, std::string> read_activity_params(std::string_view query);

inline constexpr std::int64_t kDefaultActivityLimit = 50;
inline constexpr std::int64_t kMaxActivityLimit = 500;

// None or empty: 50. Otherwise a decimal 64-bit integer with an optional
// sign, clamped to 1..500; a negative value or any other text is
// (400, "limit must be a non-negative integer").
std::expected<std::int64_t, std::pair<int, std::string>> parse_activity_limit(const std::optional<std::string>& limit);

Answer get_merge_guard_mode(const AppState& state, Request& req);
Answer put_merge_guard_mode(const AppState& state, Request& req, SetModeBody& body);
Answer guard_review_before_merge(const AppState& state, Request& req, GuardQueryBody& body);
Answer guard_review_complete(const AppState& state, Request& req, ReviewCompleteBody& body);
Answer guard_bypass(const AppState& state, Request& req, BypassBody& body);
Answer guard_heartbeat(const AppState& state, Request& req, HeartbeatBody& body);
Answer guard_activity(const AppState& state, Request& req, const ActivityParams& params);

}  // namespace dadid::daemon::http::merge_guard
