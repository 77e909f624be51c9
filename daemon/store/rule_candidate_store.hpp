#pragma once

// Rule candidates proposed by tools outside the daemon, and the rules a
// person approved from them. An export is imported whole or not at all; every
// candidate remembers the SHA-256 of the exact export text it came from, and
// a review (approve or reject) refuses a candidate without one, so each
// review points at the bytes that were imported. Reviews write their audit
// row in the same transaction. Every error here is of the database kind.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/rule.hpp"
#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

using protocol::RuleCandidate;
using protocol::RuleCandidateStatus;

namespace rule_candidates {

inline constexpr std::size_t kMaxExportBytes = 4'194'304;
inline constexpr std::size_t kMaxCandidatesPerImport = 1'000;

// Why an imported candidate was left out.
enum class SkipReason {
  kReviewed,                 // the id exists and is approved or rejected; left unchanged
  kDuplicateProposedRuleId,  // another candidate id already proposes the same rule id
};
constexpr auto json_enum(SkipReason) {
  return dadid::json::enum_spec("SkipReason", "reviewed", "duplicate_proposed_rule_id");
}

// The candidates of one import, in the order they were processed.
struct ImportOutcome {
  std::vector<std::string> imported;
  std::vector<std::pair<std::string, SkipReason>> skipped;

  void record_imported(std::string id) { imported.push_back(std::move(id)); }
  void record_skipped(std::string id, SkipReason reason) { skipped.emplace_back(std::move(id), reason); }

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

// What writing one candidate as proposed did: nothing skipped, or why not.
using UpsertResult = std::optional<SkipReason>;

// ---- steps, each on the caller's open transaction ----

// Validates, checks the proposed rule id's owner, then writes the candidate.
Result<UpsertResult> import_one(Connection& tx, const RuleCandidate& candidate, std::string_view source_hash);
Result<UpsertResult> upsert_proposed(Connection& tx, const RuleCandidate& candidate, std::string_view source_hash);
// The stored candidate, refused unless it is still proposed.
Result<RuleCandidate> require_proposed(Connection& tx, std::string_view candidate_id);
// The stored source hash, refused when missing or empty.
Result<std::string> source_hash_of(Connection& tx, std::string_view candidate_id);
Result<void> stamp_candidate(Connection& tx, const RuleCandidate& candidate, std::string_view reviewer,
                             std::string_view reviewed_at);
Result<void> persist_rule(Connection& tx, const protocol::Rule& rule, std::string_view candidate_id,
                          std::string_view reviewer, std::string_view reviewed_at);
Result<void> append_governance_audit(Connection& tx, protocol::AuditAction action, std::string_view target_id,
                                     std::string_view candidate_id, std::string_view actor,
                                     std::string_view occurred_at, std::string_view source_hash);

// ---- free functions ----

// "aud_rulecand_" + SHA-256 of "{action}|{candidate id}|{time}".
std::string governance_audit_id(protocol::AuditAction action, std::string_view candidate_id,
                                std::string_view occurred_at);
// Refuses an export over 4 MiB before reading it; otherwise a JSON array.
Result<std::vector<RuleCandidate>> parse_rule_candidates(std::string_view text);
// A unique-constraint failure on the proposed rule id (another candidate won).
bool is_proposed_rule_id_unique_violation(const DaemonError& error);

namespace codec {
Result<RuleCandidate> decode_candidate(std::string_view text);
Result<std::vector<RuleCandidate>> decode_candidates(const std::vector<std::string>& rows);
std::string_view enum_to_str(protocol::Confidence value);
}  // namespace codec

}  // namespace rule_candidates

class RuleCandidateStore {
 public:
  explicit RuleCandidateStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Oldest created first, then by id; only those of `status` when given.
  Result<std::vector<RuleCandidate>> list(std::optional<RuleCandidateStatus> status = std::nullopt) const;

  // Hashes the export text as given, parses it and imports it.
  Result<rule_candidates::ImportOutcome> import_raw(std::string_view raw_export) const;
  // Imports already parsed candidates in one transaction: all or nothing.
  Result<rule_candidates::ImportOutcome> import_with_hash(const std::vector<RuleCandidate>& candidates,
                                                          std::string_view source_hash) const;

  // Approves a proposed candidate: stores its rule and a rule_promoted audit
  // row. Returns the approved rule.
  Result<protocol::Rule> approve(std::string_view candidate_id, std::string_view reviewer,
                                 std::string_view reviewed_at) const;
  // Rejects a proposed candidate with a rule_rejected audit row.
  Result<void> reject(std::string_view candidate_id, std::string_view reviewer, std::string_view reviewed_at) const;

 private:
  Result<RuleCandidate> review(std::string_view candidate_id, std::string_view reviewer,
                               std::string_view reviewed_at, bool approve) const;

  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
