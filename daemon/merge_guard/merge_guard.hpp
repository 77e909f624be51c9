#pragma once

// The review-before-merge guard's operations: the mode setting, the
// evaluation the agent's merge hook asks before it merges, the developer's
// review-complete marker and bypass, the hook's heartbeat and the activity
// view. Each takes the handles it uses (never null) and its decoded request,
// and gives its answer record or a DaemonError: the caller's mistakes are
// InvalidInput, anything else is a store, pipeline or transaction failure.
// The guard's own bodies refuse keys they do not list; the mode body
// ignores them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/merge_guard.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pipeline {
class Pipeline;
}

namespace dadid::daemon::merge_guard {

using net::server::Request;
using protocol::MergeGuardMode;

using time::Clock;

// What the reads and the heartbeat use.
struct Deps {
  store::LedgerPool ledger;
  Clock clock;
  // A control token is configured, so only its holder changes the guard.
  bool privilege_separated = false;
};

// What the audited writes use: each commits its row with its audit row
// through the pipeline.
struct AuditedDeps {
  const pipeline::Pipeline& pipeline;
  Clock clock;
};

// PUT /settings/merge-guard.
struct SetModeBody {
  MergeGuardMode mode = MergeGuardMode::Advisory;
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

// POST /guard/review-complete. The operation, not the decoder, asks for the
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

// GET /guard/activity: "limit" as text.
struct ActivityParams {
  std::optional<std::string> limit;
};

inline constexpr std::int64_t kDefaultActivityLimit = 50;
inline constexpr std::int64_t kMaxActivityLimit = 500;

// None or empty: 50. Otherwise a decimal 64-bit integer with an optional
// sign, clamped to 1..500; a negative value or any other text is the
// invalid input "limit must be a non-negative integer".
Result<std::int64_t> parse_activity_limit(const std::optional<std::string>& limit);

// The answers. Keys come out sorted, as the guard has always written them.
struct ModeAnswer {
  MergeGuardMode mode = MergeGuardMode::Advisory;
};
DADID_JSON_WRITE_RECORD(ModeAnswer);

// "allow", "warn" or "block"; the reason is null when allowed.
struct EvaluationAnswer {
  std::string action;
  MergeGuardMode mode = MergeGuardMode::Advisory;
  std::optional<std::string> reason;
};
DADID_JSON_WRITE_RECORD(EvaluationAnswer);

struct ReviewRecorded {
  std::int64_t pr_number = 0;
  std::string status = "recorded";
};
DADID_JSON_WRITE_RECORD(ReviewRecorded);

struct Ok {
  bool ok = true;
};
DADID_JSON_WRITE_RECORD(Ok);

// The activity view: the rows newest first, a bypass with its reason, an
// evaluation without its dedupe key. Weakened: any mode short of block.
struct Activity {
  std::vector<store::BypassRow> bypasses;
  std::vector<store::EvaluationRow> evaluations;
  std::vector<store::HeartbeatRow> hook_heartbeats;
  MergeGuardMode mode = MergeGuardMode::Advisory;
  std::vector<store::ModeChangeRow> mode_changes;
  bool privilege_separated = false;
  bool weakened = false;
};
DADID_JSON_WRITE_RECORD(Activity);

Result<ModeAnswer> get_mode(const Deps& deps, const Request& req);
Result<ModeAnswer> set_mode(const AuditedDeps& deps, const Request& req, SetModeBody& body);
Result<EvaluationAnswer> review_before_merge(const AuditedDeps& deps, const Request& req, GuardQueryBody& body);
// The explicit review marker, ingested as the event a PR-bound scope accepts
// for this number.
Result<ReviewRecorded> review_complete(const AuditedDeps& deps, const Request& req, ReviewCompleteBody& body);
Result<Ok> bypass(const AuditedDeps& deps, const Request& req, BypassBody& body);
Result<Ok> heartbeat(const Deps& deps, const Request& req, HeartbeatBody& body);
Result<Activity> activity(const Deps& deps, const Request& req, const ActivityParams& params);

}  // namespace dadid::daemon::merge_guard
