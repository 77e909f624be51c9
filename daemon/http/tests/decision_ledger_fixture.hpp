/*
 * Gives each test a fresh daemon and a second way into its SQLite ledger, so that answers sent
 * over HTTP can be checked against the rows behind them. SetUp starts the daemon first, because
 * the pool opens the ledger path the daemon reports. The builder functions make minimal records,
 * the seed overloads write them past the routes, and the query helpers borrow a connection from
 * the same pool for each call.
 */
#pragma once

// The built daemon on a temp HOME with the decision stores opened on its
// ledger file, for seeding decisions and drafts and reading rows back.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/decision_record.hpp"
#include "daemon/store/decision_draft_store.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http::testfix {

inline protocol::Decision decision(const std::string& id, const std::string& created_at,
                                   protocol::DecisionStatus status = protocol::DecisionStatus::kProposed,
                                   std::vector<protocol::DecisionEntity> entities = {}) {
  protocol::Decision d;
  d.id = id;
  d.claim = "claim " + id;
  d.kind = protocol::DecisionKind::kArchitecture;
  d.confidence = protocol::Confidence::kHigh;
  d.status = status;
  d.session_id = "s1";
  d.entities = std::move(entities);
  d.created_at = created_at;
  return d;
}

// Repo and session default to set values; pass std::nullopt to get a draft without one.
inline protocol::DecisionRecordDraft draft(const std::string& id, const std::string& decision_id,
                                           std::optional<std::string> repo = "app",
                                           std::optional<std::string> session = "s1") {
  protocol::DecisionRecordDraft d;
  d.id = id;
  d.decision_id = decision_id;
  d.session_id = std::move(session);
  d.repo = std::move(repo);
  d.decided = {"use sqlite", 3};
  d.drafted_at = "2026-06-01T00:00:00.000Z";
  return d;
}

class DecisionLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(tmp_.path(), "");
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
  }

  DaemonProcess& daemon() { return *daemon_; }
  store::DecisionStore decisions() const { return store::DecisionStore(*pool_); }
  store::DecisionDraftStore drafts() const { return store::DecisionDraftStore(*pool_); }

  // A failed ASSERT returns from seed alone, so the test is marked failed but its body runs on.
  void seed(const protocol::Decision& d) { ASSERT_EQ(decisions().insert_if_absent(d), true) << d.id; }
  void seed(const protocol::DecisionRecordDraft& d) { ASSERT_EQ(drafts().insert_if_absent(d), true) << d.id; }

  // Column 0 of every row, NULL as "<null>".
  std::vector<std::string> texts(const std::string& sql) const {
    auto conn = pool_->acquire();
    // EXPECT rather than ASSERT, since the ASSERT macros need a function that returns void.
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "texts");
    EXPECT_TRUE(st.has_value()) << sql;
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_optional_text(0).value_or("<null>"));
    return out;
  }
  std::string text(const std::string& sql) const {
    const auto rows = texts(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  void exec(const std::string& sql) const {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec_script(sql, "exec").has_value()) << sql;
  }

  // Runs `f(i)` on `n` threads released together.
  static void together(int n, const std::function<void(int)>& f) {
    // Each thread counts itself in and then yields until all n have arrived, so the calls to f
    // overlap as far as the scheduler allows. f runs concurrently and must do its own
    // synchronising.
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        f(i);
      });
    }
    // The threads hold references to ready and f, so they must all end before this frame does.
    for (auto& t : threads) t.join();
  }

  // Members are destroyed in reverse order: the pool goes first, then the daemon, and the
  // directory both of them use goes last.
  testing::TempDir tmp_;
  std::optional<DaemonProcess> daemon_;
  std::optional<store::LedgerPool> pool_;
};

}  // namespace dadid::daemon::http::testfix
