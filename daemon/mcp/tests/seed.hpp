#pragma once

// Ledger rows the tool tests start from, written through the stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::mcp::testfix {

// One repository event and a guidance card for each id, all created at
// `created_at`, stored in the order given.
inline void seed_guidance(const store::LedgerPool& pool, const std::string& event_id,
                          const std::vector<std::string>& guidance_ids,
                          const std::string& created_at = "2026-03-01T10:00:00.000Z") {
  protocol::DadidEvent e;
  e.id = event_id;
  e.kind = protocol::DadidEventKind::kGitCommit;
  e.occurred_at = created_at;
  e.observed_at = created_at;
  e.workspace_root = "/home/dev/src/app";
  e.repo = "app";
  e.branch = "main";
  e.summary = "work";
  auto r = pool.with_transaction([&](store::Connection& tx) -> Result<void> {
    DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
    for (const auto& id : guidance_ids) {
      protocol::Guidance g;
      g.id = id;
      g.event_id = event_id;
      g.created_at = created_at;
      g.dedupe_key = "dedupe-" + id;
      g.candidate.rule_id = "rule." + id;
      g.candidate.category = "test";
      g.candidate.title = "card " + id;
      DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

}  // namespace dadid::daemon::mcp::testfix
