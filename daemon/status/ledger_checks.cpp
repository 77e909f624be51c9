/*
 * Builds the status report's ledger and audit checks in two ways. build_report starts from a path,
 * opens the ledger itself and verifies the whole hash chain, while build_report_live uses a pool
 * the caller already holds and just counts the rows. Both hand their checks, the store id and the
 * pool to assemble, which adds the remaining checks.
 */
#include <fmt/format.h>

#include <system_error>

#include "daemon/base/text.hpp"
#include "daemon/status/status.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/store/store_identity.hpp"

namespace dadid::daemon::status {

namespace {

constexpr std::string_view kAuditCheck = "audit_chain";

// The store id; absent when it cannot be read.
std::optional<std::string> read_store_id(const store::LedgerPool& pool) {
  // The error is dropped on purpose: a missing id leaves a gap in the report but fails no check.
  auto id = store::store_identity(pool);
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

Check check_audit(const std::optional<store::LedgerPool>& pool) {
  // Info rather than a failure, since the ledger check already reports why there is no pool.
  if (!pool) return Check::make(std::string(kAuditCheck), CheckStatus::Info, "skipped (ledger unavailable)");
  auto count = store::AuditStore(*pool).count_rows();
  if (!count) return Check::fail(std::string(kAuditCheck), "read failed: " + count.error());
  if (*count == 0) return Check::make(std::string(kAuditCheck), CheckStatus::Info, "empty (no records yet)");
  auto verdict = store::AuditStore(*pool).verify_chain();
  if (!verdict) return Check::fail(std::string(kAuditCheck), "verify error: " + verdict.error().display());
  // Distinct from the error above: there the chain could not be verified, here it was and did not
  // hold.
  if (!verdict->intact) {
    return Check::with_fix(Check::fail(std::string(kAuditCheck), "hash chain BROKEN"),
                           "do NOT wipe the ledger; capture `daziv-ivozer audit-export` and file a bug");
  }
  return Check::pass(std::string(kAuditCheck), fmt::format("{} records, hash chain intact", *count));
}

// Counts rows without walking the chain, so its result is Info and makes no claim that the chain
// is intact.
Check check_audit_summary(const store::LedgerPool& pool) {
  auto count = store::AuditStore(pool).count_rows();
  if (!count) return Check::fail(std::string(kAuditCheck), "read failed: " + count.error());
  if (*count == 0) return Check::make(std::string(kAuditCheck), CheckStatus::Info, "empty (no records yet)");
  return Check::make(std::string(kAuditCheck), CheckStatus::Info, fmt::format("{} records", *count));
}

StatusReport build_report(const config::Config& config) {
  // Opening would create a missing ledger, so its existence is tested first.
  std::error_code ec;
  const auto st = std::filesystem::status(config.ledger_path, ec);
  std::optional<store::LedgerPool> pool;
  LedgerOutcome outcome = LedgerNotFound{};
  if (!ec && std::filesystem::exists(st)) {
    auto opened = repository::open_ledger(config.ledger_path);
    if (opened) {
      pool = std::move(*opened);
      outcome = LedgerOpened{};
    } else {
      outcome = opened.error();
    }
  }
  std::optional<std::string> store_id;
  if (pool) store_id = read_store_id(*pool);
  Check ledger = ledger_check(config, outcome);
  Check audit = check_audit(pool);
  // assemble gets a raw pointer into the local pool, or null when none was opened; the pool stays
  // alive until the call returns.
  return assemble(config, std::move(ledger), std::move(audit), std::move(store_id), pool ? &*pool : nullptr);
}

StatusReport build_report_live(const config::Config& config, const store::LedgerPool& pool) {
  return assemble(config, Check::pass("ledger", path_text(config.ledger_path)), check_audit_summary(pool),
                  read_store_id(pool), &pool);
}

}  // namespace dadid::daemon::status
