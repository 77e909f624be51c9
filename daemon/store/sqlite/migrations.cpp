/*
 * Joins SQL scripts that the preprocessor pastes in at build time into the ordered list of
 * migrations the daemon carries. Each entry of the text table takes its script from an include
 * placed where its last initialiser belongs, a second table of the same length holds the digests,
 * computed by the compiler, and the first call of the accessor pairs the two by index into one
 * vector. That vector is built once and shared by later callers. Nothing here opens a ledger or
 * runs SQL, so appending an entry to the text table is enough to extend both the digests and the
 * list.
 */
#include "daemon/store/sqlite/migrations.hpp"

#include "daemon/store/sqlite/sha384.hpp"

namespace dadid::daemon::store {

namespace {

// Holds what is written by hand for a migration, while the digest is derived from it further down.
// It stays an aggregate of a number and two views, so the table can be a compile-time constant.
// Entries are filled by position, so the order of the members is part of how the table reads.
struct MigrationText {
  // Equals the entry's index plus one: index 0 holds 1 and index 63 holds 64. The number is typed,
  // not computed, so the entry appended next carries 65.
  std::int64_t version;
  // Not covered by the checksum, which is taken over the script alone.
  std::string_view description;
  // These are the bytes that get hashed, so an edit to a comment or to white space in an included
  // script changes the digest just as a changed statement does.
  std::string_view sql;
};

// The texts are fixed once released: their SHA-384 is stored in every ledger
// they reached, and a changed text stops the next open. Changes to a table
// are new migrations appended at the end.
constexpr MigrationText kMigrationTexts[] = {
    {1, "events",
#include "daemon/store/sqlite/migrations/0001_events.sql.inc"
    },
    {2, "guidance",
#include "daemon/store/sqlite/migrations/0002_guidance.sql.inc"
    },
    {3, "feedback",
#include "daemon/store/sqlite/migrations/0003_feedback.sql.inc"
    },
    {4, "audit",
#include "daemon/store/sqlite/migrations/0004_audit.sql.inc"
    },
    {5, "memory atoms",
#include "daemon/store/sqlite/migrations/0005_memory_atoms.sql.inc"
    },
    {6, "sync state",
#include "daemon/store/sqlite/migrations/0006_sync_state.sql.inc"
    },
    {7, "rule candidates",
#include "daemon/store/sqlite/migrations/0007_rule_candidates.sql.inc"
    },
    {8, "rule candidates governance",
#include "daemon/store/sqlite/migrations/0008_rule_candidates_governance.sql.inc"
    },
    {9, "rule candidates source hash",
#include "daemon/store/sqlite/migrations/0009_rule_candidates_source_hash.sql.inc"
    },
    {10, "rule candidate proposed rule id",
#include "daemon/store/sqlite/migrations/0010_rule_candidate_proposed_rule_id.sql.inc"
    },
    {11, "rule candidate proposed rule id unique",
#include "daemon/store/sqlite/migrations/0011_rule_candidate_proposed_rule_id_unique.sql.inc"
    },
    {12, "agent sessions",
#include "daemon/store/sqlite/migrations/0012_agent_sessions.sql.inc"
    },
    {13, "session artifacts",
#include "daemon/store/sqlite/migrations/0013_session_artifacts.sql.inc"
    },
    {14, "session memory drafts",
#include "daemon/store/sqlite/migrations/0014_session_memory_drafts.sql.inc"
    },
    {15, "shared memories",
#include "daemon/store/sqlite/migrations/0015_shared_memories.sql.inc"
    },
    {16, "share approvals",
#include "daemon/store/sqlite/migrations/0016_share_approvals.sql.inc"
    },
    {17, "share approvals snapshot",
#include "daemon/store/sqlite/migrations/0017_share_approvals_snapshot.sql.inc"
    },
    {18, "whisper thresholds",
#include "daemon/store/sqlite/migrations/0018_whisper_thresholds.sql.inc"
    },
    {19, "workflow stage profiles",
#include "daemon/store/sqlite/migrations/0019_workflow_stage_profiles.sql.inc"
    },
    {20, "merge guard",
#include "daemon/store/sqlite/migrations/0020_merge_guard.sql.inc"
    },
    {21, "sync state seq",
#include "daemon/store/sqlite/migrations/0021_sync_state_seq.sql.inc"
    },
    {22, "repo instances",
#include "daemon/store/sqlite/migrations/0022_repo_instances.sql.inc"
    },
    {23, "event ingest seq",
#include "daemon/store/sqlite/migrations/0023_event_ingest_seq.sql.inc"
    },
    {24, "merge guard heartbeat",
#include "daemon/store/sqlite/migrations/0024_merge_guard_heartbeat.sql.inc"
    },
    {25, "decisions",
#include "daemon/store/sqlite/migrations/0025_decisions.sql.inc"
    },
    {26, "event no sync",
#include "daemon/store/sqlite/migrations/0026_event_no_sync.sql.inc"
    },
    {27, "store identity",
#include "daemon/store/sqlite/migrations/0027_store_identity.sql.inc"
    },
    {28, "turn scores",
#include "daemon/store/sqlite/migrations/0028_turn_scores.sql.inc"
    },
    {29, "scoring queue",
#include "daemon/store/sqlite/migrations/0029_scoring_queue.sql.inc"
    },
    {30, "helm judgments",
#include "daemon/store/sqlite/migrations/0030_helm_judgments.sql.inc"
    },
    {31, "helm judgment history",
#include "daemon/store/sqlite/migrations/0031_helm_judgment_history.sql.inc"
    },
    {32, "history negative items",
#include "daemon/store/sqlite/migrations/0032_history_negative_items.sql.inc"
    },
    {33, "codify proposals",
#include "daemon/store/sqlite/migrations/0033_codify_proposals.sql.inc"
    },
    {34, "scoring waiting for substance",
#include "daemon/store/sqlite/migrations/0034_scoring_waiting_for_substance.sql.inc"
    },
    {35, "nudge budget",
#include "daemon/store/sqlite/migrations/0035_nudge_budget.sql.inc"
    },
    {36, "day labels",
#include "daemon/store/sqlite/migrations/0036_day_labels.sql.inc"
    },
    {37, "day labels check",
#include "daemon/store/sqlite/migrations/0037_day_labels_check.sql.inc"
    },
    {38, "gate suppression",
#include "daemon/store/sqlite/migrations/0038_gate_suppression.sql.inc"
    },
    {39, "nudge events",
#include "daemon/store/sqlite/migrations/0039_nudge_events.sql.inc"
    },
    {40, "scoring prefilter skip",
#include "daemon/store/sqlite/migrations/0040_scoring_prefilter_skip.sql.inc"
    },
    {41, "prompt calibration",
#include "daemon/store/sqlite/migrations/0041_prompt_calibration.sql.inc"
    },
    {42, "prompt authorship",
#include "daemon/store/sqlite/migrations/0042_prompt_authorship.sql.inc"
    },
    {43, "pause trials",
#include "daemon/store/sqlite/migrations/0043_pause_trials.sql.inc"
    },
    {44, "reveal consent",
#include "daemon/store/sqlite/migrations/0044_reveal_consent.sql.inc"
    },
    {45, "decision record drafts",
#include "daemon/store/sqlite/migrations/0045_decision_record_drafts.sql.inc"
    },
    {46, "prompt inference dismissal",
#include "daemon/store/sqlite/migrations/0046_prompt_inference_dismissal.sql.inc"
    },
    {47, "score provenance",
#include "daemon/store/sqlite/migrations/0047_score_provenance.sql.inc"
    },
    {48, "pause trials local day",
#include "daemon/store/sqlite/migrations/0048_pause_trials_local_day.sql.inc"
    },
    {49, "pause trials local day immutable",
#include "daemon/store/sqlite/migrations/0049_pause_trials_local_day_immutable.sql.inc"
    },
    {50, "helm origin gate",
#include "daemon/store/sqlite/migrations/0050_helm_origin_gate.sql.inc"
    },
    {51, "helm gate requeue marker",
#include "daemon/store/sqlite/migrations/0051_helm_gate_requeue_marker.sql.inc"
    },
    {52, "pause trial workspace root",
#include "daemon/store/sqlite/migrations/0052_pause_trial_workspace_root.sql.inc"
    },
    {53, "repositories",
#include "daemon/store/sqlite/migrations/0053_repositories.sql.inc"
    },
    {54, "stream optin",
#include "daemon/store/sqlite/migrations/0054_stream_optin.sql.inc"
    },
    {55, "workflow stage profiles pair key",
#include "daemon/store/sqlite/migrations/0055_workflow_stage_profiles_pair_key.sql.inc"
    },
    {56, "agent session event order and versions",
#include "daemon/store/sqlite/migrations/0056_agent_session_events_order_index.sql.inc"
    },
    {57, "drop agent session events session observed index",
#include "daemon/store/sqlite/migrations/0057_drop_agent_session_events_session_observed.sql.inc"
    },
    {58, "agent session events prompt authorship index",
#include "daemon/store/sqlite/migrations/0058_agent_session_events_prompt_authorship.sql.inc"
    },
    {59, "agent sessions start order index",
#include "daemon/store/sqlite/migrations/0059_agent_sessions_started_index.sql.inc"
    },
    {60, "workspace sync health",
#include "daemon/store/sqlite/migrations/0060_workspace_sync_health.sql.inc"
    },
    {61, "stream cursor backoff",
#include "daemon/store/sqlite/migrations/0061_stream_cursor_backoff.sql.inc"
    },
    {62, "agent session events recent prompt index",
#include "daemon/store/sqlite/migrations/0062_agent_session_events_recent_prompt_index.sql.inc"
    },
    {63, "recent window indexes",
#include "daemon/store/sqlite/migrations/0063_recent_window_indexes.sql.inc"
    },
    {64, "agent session event counts",
#include "daemon/store/sqlite/migrations/0064_agent_session_event_counts.sql.inc"
    },
};

// Runs parallel to the text table: element 0 is the digest of version 1, element 63 that of
// version 64. Being constexpr, the lambda must be evaluated while compiling, so the build fails if
// hashing stops being a constant expression. Long scripts add to that evaluation, and compilers
// put a limit on how many steps they will take.
constexpr auto kChecksums = [] {
  // The length comes from the text table, so the two cannot differ in size. With 64 entries this
  // is 64 times 48, or 3072 bytes.
  std::array<std::array<unsigned char, 48>, std::size(kMigrationTexts)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sha384(kMigrationTexts[i].sql);
  return out;
}();

}  // namespace

// The reference stays valid until static objects are destroyed at exit, and the vector is const,
// so callers can keep it or read it from several threads without a lock.
const std::vector<Migration>& builtin_migrations() {
  // The language runs this initialiser once even when several threads make the first call
  // together; the others wait for it. Should an allocation throw, the variable counts as
  // uninitialised and the next call tries again. Filling the vector inside a lambda lets the
  // finished list be const.
  static const std::vector<Migration> all = [] {
    std::vector<Migration> v;
    // The final size is known, so the vector allocates once instead of moving its elements as it
    // grows.
    v.reserve(std::size(kMigrationTexts));
    // An index is used because it has to select from both tables; the same i must reach the text
    // and its digest, or a script would carry another script's checksum.
    for (std::size_t i = 0; i < std::size(kMigrationTexts); ++i) {
      const auto& m = kMigrationTexts[i];
      // The values follow the member order of Migration. Description and sql have the same type,
      // so swapping those two members there would still compile and would silently exchange them
      // here. The views are copied but not the text they point to, while the 48 digest bytes are
      // copied.
      v.push_back({m.version, m.description, m.sql, kChecksums[i]});
    }
    return v;
  }();
  return all;
}

}  // namespace dadid::daemon::store
