/*
 * Takes rule candidates from an export text into the ledger, then through one approval or
 * rejection. An import hashes and parses the text, then writes the candidates in a single
 * transaction, where a skip is an ordinary result and an error undoes the batch. A review loads
 * the stored candidate, checks its status and source hash, stamps the row, stores the rule if
 * approved and appends a chained audit row. The step functions run on a transaction their caller
 * has opened and neither begin nor commit one. The status is held both in a column and in the raw
 * JSON, so the two are written together.
 */
#include "daemon/store/rule_candidate_store.hpp"

#include <fmt/format.h>

#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace rule_candidates {

namespace codec {

Result<RuleCandidate> decode_candidate(std::string_view text) {
  auto candidate = protocol::read_rule_candidate(text);
  if (!candidate) return fail(db_error("deserialize rule candidate", candidate.error().text()));
  return std::move(*candidate);
}

// Keeps the order of the rows. One row that does not decode fails the whole list instead of being
// left out.
Result<std::vector<RuleCandidate>> decode_candidates(const std::vector<std::string>& rows) {
  std::vector<RuleCandidate> out;
  out.reserve(rows.size());
  for (const auto& text : rows) {
    DADID_ASSIGN_OR_RETURN(auto candidate, decode_candidate(text));
    out.push_back(std::move(candidate));
  }
  return out;
}

std::string_view enum_to_str(protocol::Confidence value) { return pj::to_wire(value); }

}  // namespace codec

// Has no random part: the same action, candidate and time give the same id again, while an
// approval and a rejection at the same time differ through the action.
std::string governance_audit_id(protocol::AuditAction action, std::string_view candidate_id,
                                std::string_view occurred_at) {
  return "aud_rulecand_" + sha256_hex(fmt::format("{}|{}|{}", pj::to_wire(action), candidate_id, occurred_at));
}

Result<std::vector<RuleCandidate>> parse_rule_candidates(std::string_view text) {
  // The limit itself is still accepted: 4,194,304 bytes pass and 4,194,305 are refused.
  if (text.size() > kMaxExportBytes) {
    return fail(DaemonError::database(
        fmt::format("rule candidate import too large: {} bytes (max {})", text.size(), kMaxExportBytes)));
  }
  auto candidates = protocol::read_rule_candidates(text);
  if (!candidates) return fail(db_error("parse rule candidates", candidates.error().text()));
  return std::move(*candidates);
}

// Recognised by the message text, since SQLite names the table and column that clashed. Requiring
// the column name keeps a clash on another unique column, such as rule_candidates.id, from being
// taken for this one.
bool is_proposed_rule_id_unique_violation(const DaemonError& error) {
  return error.kind() == DaemonError::Kind::Database &&
         error.payload().find("UNIQUE constraint failed") != std::string::npos &&
         error.payload().find("rule_candidates.proposed_rule_id") != std::string::npos;
}

Result<UpsertResult> upsert_proposed(Connection& tx, const RuleCandidate& candidate, std::string_view source_hash) {
  // The status in the export is overridden, so a candidate that arrives marked approved is still
  // stored as proposed, in the JSON as well as in the column.
  RuleCandidate proposed = candidate;
  proposed.status = RuleCandidateStatus::kProposed;
  const std::string raw = protocol::write_rule_candidate(proposed);
  // A known id is overwritten only while its row is still proposed, and its review columns are
  // cleared. For a reviewed row the WHERE is false, so the statement succeeds without changing
  // anything.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "INSERT INTO rule_candidates (id, category, status, confidence, created_at, raw_json, source_hash, "
          "proposed_rule_id) VALUES (?, ?, 'proposed', ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET category = "
          "excluded.category, status = 'proposed', confidence = excluded.confidence, created_at = excluded.created_at, "
          "raw_json = excluded.raw_json, source_hash = excluded.source_hash, proposed_rule_id = "
          "excluded.proposed_rule_id, "
          "reviewer = NULL, reviewed_at = NULL WHERE rule_candidates.status = 'proposed'",
          "upsert rule candidate"));
  DADID_TRY(st.bind_all(proposed.id, proposed.proposed.category, codec::enum_to_str(proposed.confidence),
                        proposed.created_at, raw, source_hash, proposed.proposed.id));
  // ON CONFLICT covers the id alone, so a clash on the proposed rule id still arrives here as an
  // error. It becomes a skip, and the import can go on with the next candidate; any other error is
  // passed up and ends the import.
  if (auto r = st.run(); !r) {
    if (st.failed_on_unique() && is_proposed_rule_id_unique_violation(r.error())) {
      return UpsertResult(SkipReason::kDuplicateProposedRuleId);
    }
    return fail(r.error());
  }
  // Must directly follow the run, because it counts the rows of the latest statement. Zero means
  // the id exists but was already reviewed.
  if (tx.changes() == 0) return UpsertResult(SkipReason::kReviewed);
  return UpsertResult();
}

// An invalid candidate is an error, not a skip, so it undoes the whole import and not just its own
// row.
Result<UpsertResult> import_one(Connection& tx, const RuleCandidate& candidate, std::string_view source_hash) {
  if (auto valid = candidate.validate(); !valid) {
    return fail(DaemonError::database("invalid rule candidate: " + valid.error().message()));
  }
  DADID_ASSIGN_OR_RETURN(auto st, tx.prepare("SELECT id FROM rule_candidates WHERE proposed_rule_id = ? LIMIT 1",
                                             "select proposed_rule_id owner"));
  DADID_TRY(st.bind(1, candidate.proposed.id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A candidate may be imported again under its own id. If "a" already proposes rule "r1",
  // importing "a" goes on to the upsert, while "b" proposing "r1" is skipped. Rows written earlier
  // in the same import count too.
  if (row && st.column_text(0) != candidate.id) return UpsertResult(SkipReason::kDuplicateProposedRuleId);
  return upsert_proposed(tx, candidate, source_hash);
}

// The status is judged from the decoded JSON, not from the status column, which is why the writers
// must keep both in step.
Result<RuleCandidate> require_proposed(Connection& tx, std::string_view candidate_id) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         tx.prepare("SELECT raw_json FROM rule_candidates WHERE id = ?", "select rule candidate"));
  DADID_TRY(st.bind(1, candidate_id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return fail(DaemonError::database(fmt::format("rule candidate not found: {}", candidate_id)));
  DADID_ASSIGN_OR_RETURN(auto candidate, codec::decode_candidate(st.column_text(0)));
  if (candidate.status != RuleCandidateStatus::kProposed) {
    return fail(DaemonError::database(
        fmt::format("rule candidate {} is not proposed (status: {})", candidate_id, pj::to_wire(candidate.status))));
  }
  return candidate;
}

Result<std::string> source_hash_of(Connection& tx, std::string_view candidate_id) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         tx.prepare("SELECT source_hash FROM rule_candidates WHERE id = ?", "select source hash"));
  DADID_TRY(st.bind(1, candidate_id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A missing row is turned into an empty hash, so both cases end in the same refusal. In a
  // review, require_proposed has already shown that the row exists.
  std::string hash = row ? st.column_text(0) : std::string();
  if (hash.empty()) {
    return fail(DaemonError::database(
        fmt::format("candidate {} predates the governance schema; re-import it before review", candidate_id)));
  }
  return hash;
}

// The caller sets the new status on the candidate first; the column and the JSON are both taken
// from it. The update does not check the old status itself but relies on require_proposed having
// run in the same transaction.
Result<void> stamp_candidate(Connection& tx, const RuleCandidate& candidate, std::string_view reviewer,
                             std::string_view reviewed_at) {
  const std::string raw = protocol::write_rule_candidate(candidate);
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare("UPDATE rule_candidates SET status = ?, reviewer = ?, reviewed_at = ?, raw_json = ? WHERE id = ?",
                 "stamp rule candidate"));
  DADID_TRY(st.bind_all(pj::to_wire(candidate.status), reviewer, reviewed_at, raw, candidate.id));
  return st.run();
}

// A rule id that already exists is replaced by the newly approved rule, along with its source
// candidate and reviewer. The review time is bound twice, as approved_at and as reviewed_at.
Result<void> persist_rule(Connection& tx, const protocol::Rule& rule, std::string_view candidate_id,
                          std::string_view reviewer, std::string_view reviewed_at) {
  const std::string raw = protocol::write_rule(rule);
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "INSERT INTO rules (id, category, version, raw_json, approved_at, source_candidate_id, reviewer, "
          "reviewed_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET category = excluded.category, version = "
          "excluded.version, raw_json = excluded.raw_json, approved_at = excluded.approved_at, source_candidate_id = "
          "excluded.source_candidate_id, reviewer = excluded.reviewer, reviewed_at = excluded.reviewed_at",
          "persist rule"));
  DADID_TRY(st.bind_all(rule.id, rule.category, static_cast<std::int64_t>(rule.version), raw, reviewed_at, candidate_id,
                        reviewer, reviewed_at));
  return st.run();
}

Result<void> append_governance_audit(Connection& tx, protocol::AuditAction action, std::string_view target_id,
                                     std::string_view candidate_id, std::string_view actor,
                                     std::string_view occurred_at, std::string_view source_hash) {
  AuditRecord record;
  record.id = governance_audit_id(action, candidate_id, occurred_at);
  record.occurred_at = std::string(occurred_at);
  record.actor = std::string(actor);
  record.action = action;
  record.target_id = std::string(target_id);
  record.evidence.push_back(protocol::EvidenceRef{
      protocol::EvidenceRef::RuleCandidateSource{std::string(candidate_id), std::string(source_hash)}});
  // The order matters: the previous row's hash is read on this transaction and set before the
  // record is hashed, and the record's own hash is filled in last, just before the insert.
  DADID_ASSIGN_OR_RETURN(auto prev, read_last_hash_with(tx));
  record.prev_record_hash = std::move(prev);
  DADID_ASSIGN_OR_RETURN(auto hash, canonical_record_hash(record));
  record.record_hash = std::move(hash);
  return insert_audit_row(tx, record);
}

}  // namespace rule_candidates

using namespace rule_candidates;

namespace {
// Immediate, not deferred: an import or review reads then writes, and a
// deferred one would fail outright whenever another process committed in
// between.
constexpr std::string_view kBegin = "begin rule candidate tx";
}  // namespace

Result<std::vector<RuleCandidate>> RuleCandidateStore::list(std::optional<RuleCandidateStatus> status) const {
  constexpr std::string_view kContext = "list rule candidates";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      status ? conn->prepare("SELECT raw_json FROM rule_candidates WHERE status = ? ORDER BY created_at ASC, id ASC",
                             std::string(kContext))
             : conn->prepare("SELECT raw_json FROM rule_candidates ORDER BY created_at ASC, id ASC",
                             std::string(kContext)));
  // The unfiltered statement has no placeholder, so there is nothing to bind without a status.
  if (status) {
    DADID_TRY(st.bind(1, pj::to_wire(*status)));
  }
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(st));
  return codec::decode_candidates(stored);
}

Result<ImportOutcome> RuleCandidateStore::import_raw(std::string_view raw_export) const {
  // Taken over the raw bytes before parsing, so two exports that differ only in whitespace hold
  // the same candidates but get different hashes.
  const std::string source_hash = sha256_hex(raw_export);
  DADID_ASSIGN_OR_RETURN(auto candidates, parse_rule_candidates(raw_export));
  return import_with_hash(candidates, source_hash);
}

Result<ImportOutcome> RuleCandidateStore::import_with_hash(const std::vector<RuleCandidate>& candidates,
                                                           std::string_view source_hash) const {
  if (candidates.size() > kMaxCandidatesPerImport) {
    return fail(DaemonError::database(
        fmt::format("too many rule candidates: {} (max {})", candidates.size(), kMaxCandidatesPerImport)));
  }
  return rows::transaction(pool_, {kBegin, "commit import tx"}, [&](Connection& tx) -> Result<ImportOutcome> {
    ImportOutcome outcome;
    for (const auto& candidate : candidates) {
      DADID_ASSIGN_OR_RETURN(auto done, import_one(tx, candidate, source_hash));
      // A value here means skipped and an empty result means written. A proposed candidate listed
      // twice in one export is written twice, and its id appears twice among the imported.
      if (done) {
        outcome.record_skipped(candidate.id, *done);
      } else {
        outcome.record_imported(candidate.id);
      }
    }
    return outcome;
  });
}

// Both checks come before the first write, and the audit row comes last. An error at any step
// fails the transaction, so a stamped candidate is not left without its rule or audit row.
Result<RuleCandidate> RuleCandidateStore::review(std::string_view candidate_id, std::string_view reviewer,
                                                 std::string_view reviewed_at, bool approve) const {
  const std::string commit = fmt::format("commit {} tx", approve ? "approve" : "reject");
  return rows::transaction(pool_, {kBegin, commit}, [&](Connection& tx) -> Result<RuleCandidate> {
    DADID_ASSIGN_OR_RETURN(auto candidate, require_proposed(tx, candidate_id));
    DADID_ASSIGN_OR_RETURN(auto source_hash, source_hash_of(tx, candidate_id));
    candidate.status = approve ? RuleCandidateStatus::kApproved : RuleCandidateStatus::kRejected;
    DADID_TRY(stamp_candidate(tx, candidate, reviewer, reviewed_at));
    if (approve) {
      DADID_TRY(persist_rule(tx, candidate.proposed, candidate_id, reviewer, reviewed_at));
    }
    const auto action = approve ? protocol::AuditAction::kRulePromoted : protocol::AuditAction::kRuleRejected;
    // When candidate "c1" proposes rule "r1", an approval targets "r1" and a rejection targets
    // "c1", as no rule was stored. The evidence names "c1" either way.
    const std::string_view target = approve ? std::string_view(candidate.proposed.id) : candidate_id;
    DADID_TRY(append_governance_audit(tx, action, target, candidate_id, reviewer, reviewed_at, source_hash));
    return candidate;
  });
}

Result<protocol::Rule> RuleCandidateStore::approve(std::string_view candidate_id, std::string_view reviewer,
                                                   std::string_view reviewed_at) const {
  DADID_ASSIGN_OR_RETURN(auto candidate, review(candidate_id, reviewer, reviewed_at, true));
  return std::move(candidate.proposed);
}

Result<void> RuleCandidateStore::reject(std::string_view candidate_id, std::string_view reviewer,
                                        std::string_view reviewed_at) const {
  DADID_TRY(review(candidate_id, reviewer, reviewed_at, false));
  return {};
}

}  // namespace dadid::daemon::store
