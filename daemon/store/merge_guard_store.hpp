#pragma once

// The review-before-merge guard's persistent state: the mode (a row of the
// settings table) and its evaluation, bypass, mode-change and heartbeat rows.
// Evaluations and bypasses are append-only; the `_tx` operations run on a
// transaction the caller opened (BEGIN IMMEDIATE), so a row and its audit row
// commit together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/merge_guard.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

using protocol::MergeGuardMode;

// The settings key of the guard mode.
inline constexpr std::string_view kMergeGuardModeKey = "merge_guard.mode";

// The merge command an evaluation or bypass is about.
enum class MergeCommandKind { kGhPrMerge, kGitMerge };
constexpr auto json_enum(MergeCommandKind) { return dadid::json::enum_spec("MergeCommandKind", "gh_pr_merge", "git_merge"); }

struct EvaluationRow {
  std::string evaluation_id;
  std::string workspace_root;
  std::string repo;
  std::string command_kind;
  std::optional<std::int64_t> pr_number;
  std::string decision;
  std::string mode;
  std::string evidence_basis;
  std::string created_at;
  std::string dedupe_key;

  friend bool operator==(const EvaluationRow&, const EvaluationRow&) = default;
};

struct BypassRow {
  std::string bypass_id;
  std::string workspace_root;
  std::string repo;
  std::string command_kind;
  std::optional<std::int64_t> pr_number;
  std::string reason;
  std::string created_at;

  friend bool operator==(const BypassRow&, const BypassRow&) = default;
};

struct ModeChangeRow {
  std::string change_id;
  std::string old_mode;
  std::string new_mode;
  std::string actor;
  std::string created_at;

  friend bool operator==(const ModeChangeRow&, const ModeChangeRow&) = default;
};

struct HeartbeatRow {
  std::string host;
  std::string session_id;
  std::string last_seen;

  friend bool operator==(const HeartbeatRow&, const HeartbeatRow&) = default;
};

struct RecentActivity {
  std::vector<EvaluationRow> evaluations;
  std::vector<BypassRow> bypasses;
  std::vector<ModeChangeRow> mode_changes;
};

// Compact JSON of a row, keys in field order. An evaluation leaves out its
// dedupe key and a bypass its reason (the developer's words stay local to
// the ledger); an absent pull request number is written as null.
std::string to_json(const EvaluationRow& row);
std::string to_json(const BypassRow& row);
std::string to_json(const ModeChangeRow& row);
std::string to_json(const HeartbeatRow& row);

// Exact, case-sensitive mode token; anything else is advisory, with a
// warning naming the stored value. Advisory keeps the guard running without
// blocking merges.
MergeGuardMode parse_mode_fail_safe(std::string_view text);

class MergeGuardStore {
 public:
  explicit MergeGuardStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The stored mode; advisory when none was ever stored.
  Result<MergeGuardMode> get_mode() const;
  // The same on the caller's open transaction.
  Result<MergeGuardMode> get_mode_tx(Connection& tx) const;
  Result<void> set_mode_tx(Connection& tx, MergeGuardMode mode, std::string_view now) const;
  // Stores `mode` only when no mode is stored yet, so a mode the user chose
  // survives restarts. True when this call stored it.
  Result<bool> seed_mode_if_absent(MergeGuardMode mode, std::string_view now) const;

  Result<void> insert_mode_change_tx(Connection& tx, const ModeChangeRow& row) const;
  Result<void> insert_bypass_tx(Connection& tx, const BypassRow& row) const;
  // Rows inserted: 1, or 0 when an evaluation with the same dedupe key exists.
  Result<std::int64_t> insert_evaluation_tx(Connection& tx, const EvaluationRow& row) const;

  // The hook's latest check-in; a later write replaces the time.
  Result<void> record_heartbeat(std::string_view host, std::string_view session_id, std::string_view last_seen) const;

  // Whether a block evaluation or any bypass of this checkout and repository
  // was recorded at or after `since`: a merge that went through the guard.
  Result<bool> has_recent_guard_activity(std::string_view workspace_root, std::string_view repo,
                                         std::string_view since) const;

  // Newest first, ties by id descending; each list holds at most `limit` rows.
  Result<RecentActivity> recent_activity(std::int64_t limit) const;
  // Newest first, ties by host then session id descending.
  Result<std::vector<HeartbeatRow>> recent_heartbeats(std::int64_t limit) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store

namespace dadid::json {

// A command kind is read from a string only; anything else asks for a
// variant identifier.
template <>
struct Codec<daemon::store::MergeCommandKind> {
  static bool read(Reader& r, daemon::store::MergeCommandKind& v);
  static void write(std::string& out, daemon::store::MergeCommandKind v) { append_string(out, to_wire(v)); }
  static nlohmann::json to_value(daemon::store::MergeCommandKind v) { return std::string(to_wire(v)); }
};

}  // namespace dadid::json
