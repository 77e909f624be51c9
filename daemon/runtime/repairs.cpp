/*
 * Runs two repairs over data already in the ledger: requeueing sessions with stale gate judgments,
 * and giving unclassified prompts an authorship verdict. The first hands all its work to the
 * judgment store, while the second pages through rows and writes each verdict as it goes. Both log
 * their result and also return it, so the calling task sees the failure too.
 */
#include "daemon/runtime/repairs.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/record.hpp"
#include "daemon/authorship/authorship.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/authorship_store.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/prompt_backfill_store.hpp"

namespace dadid::daemon::runtime {

Result<std::uint64_t> run_origin_gate_requeue(const store::LedgerPool& pool, const std::function<bool()>& stop) {
  auto total = store::HelmJudgmentStore(pool).requeue_stale_gate_judgments(stop);
  if (!total) {
    spdlog::warn("origin-gate requeue failed; stale judgments stay excluded error={}",
                 quote_literal(total.error().display()));
    return total;
  }
  if (*total > 0) spdlog::info("requeued sessions judged before the origin gate sessions={}", *total);
  return total;
}

namespace {

// With 1,200 unclassified rows the pages hold 500, 500 and 200, and the short third page ends the
// loop with batches at 3. With exactly 1,000 rows a third, empty page is read to learn that
// nothing is left.
Result<BackfillCounts> backfill_pages(const store::LedgerPool& pool, const std::function<bool()>& stop) {
  namespace pb = store::prompt_backfill;
  BackfillCounts counts;
  std::optional<std::string> after;
  for (;;) {
    // An empty std::function throws when called, hence the first test. Stopping returns the counts
    // so far as a success.
    if (stop && stop()) break;
    auto page = pb::list_unclassified(pool, store::kTaskPromptKind, after, kBackfillBatch);
    if (!page) return fail(page.error());
    ++counts.batches;
    for (const auto& row : *page) {
      const auto parent = row.parent_session_id ? std::optional<std::string_view>(*row.parent_session_id)
                                                : std::nullopt;
      const auto verdict = authorship::backfill_verdict(parent);
      auto written = pb::write_verdict(pool, row.id, protocol::write_authorship_verdict(verdict),
                                       json::to_wire(verdict.authorship));
      // Verdicts already written stay in the ledger, but the counts are lost with the error.
      if (!written) return fail(written.error());
      ++counts.visited;
      if (verdict.authorship == protocol::Authorship::kTemplate) {
        ++counts.template_;
      } else if (verdict.authorship == protocol::Authorship::kAgent) {
        ++counts.agent;
      } else {
        ++counts.unknown;
      }
    }
    // This test also protects back() below, which must not be called on an empty page.
    if (page->size() < static_cast<std::size_t>(kBackfillBatch)) break;
    after = page->back().id;
  }
  return counts;
}

}  // namespace

Result<BackfillCounts> run_authorship_backfill(const store::LedgerPool& pool, const std::function<bool()>& stop) {
  auto counts = backfill_pages(pool, stop);
  if (!counts) {
    spdlog::warn("authorship backfill failed; history stays unclassified error={}",
                 quote_literal(counts.error().display()));
    return counts;
  }
  if (counts->visited > 0) {
    spdlog::info("authorship backfill classified historical prompts visited={} template={} agent={} unknown={}",
                 counts->visited, counts->template_, counts->agent, counts->unknown);
  }
  return counts;
}

}  // namespace dadid::daemon::runtime
