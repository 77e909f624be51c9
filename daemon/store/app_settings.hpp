#pragma once

// The `app_settings` table: the daemon's few mutable switches, one text per
// key. Nothing caches a setting; every owner reads the row again on each use
// and applies its own default when there is none. Four statements serve all
// keys: read, write (upsert), seed (insert unless present) and claim (upsert
// only when the value changes, reporting whether it did).

#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store::app_settings {

inline constexpr std::string_view kMergeGuardMode = "merge_guard.mode";
inline constexpr std::string_view kDecisionGateMode = "decision_gate.mode";
inline constexpr std::string_view kNudgeEnabled = "nudge.enabled";
inline constexpr std::string_view kScoreVisibility = "score_visibility";
inline constexpr std::string_view kPauseTrialConsent = "pause.trial.consent";
inline constexpr std::string_view kPauseBreakerAnnouncedDay = "pause.breaker.announced_day";
inline constexpr std::string_view kRepositoryRepairCursor = "repository_repair_cursor";

// The stored text, or nullopt when the key has no row. A failure is a
// database error carrying SQLite's text.
Result<std::optional<std::string>> read(Connection& conn, std::string_view key);
Result<std::optional<std::string>> read(const LedgerPool& pool, std::string_view key);

// Stores `value` whether or not a row existed; `updated_at` is rewritten
// even when the value is unchanged.
Result<void> write(Connection& conn, std::string_view key, std::string_view value, std::string_view now);
Result<void> write(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now);

// Inserts the row only when the key has none; true when it did.
Result<bool> seed(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now);

// Stores `value` only when it differs from the stored one (or no row
// exists), in one statement; true when this call changed the row.
Result<bool> claim(const LedgerPool& pool, std::string_view key, std::string_view value, std::string_view now);

}  // namespace dadid::daemon::store::app_settings
