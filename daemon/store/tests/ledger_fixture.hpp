#pragma once

// A migrated ledger file in a fresh temp folder, with a spare connection for
// raw SQL checks and seeding.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/ledger.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store::testutil {

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(path());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  std::filesystem::path path() const { return dir_ / "ledger.sqlite"; }
  const LedgerPool& pool() const { return *pool_; }

  // Runs raw SQL on a pooled connection.
  void sql(const std::string& text) { exec(*pool_, text); }
  std::int64_t count(const std::string& text) { return query_int(*pool_, text); }
  std::vector<std::string> texts(const std::string& text) { return query_texts(*pool_, text); }

  // Stores event rows given as id, session, kind, observed_at and the
  // authorship column as an SQL literal ("'human'" or "NULL"); raw_json is {}.
  template <std::size_t N>
  void insert_event_rows(const char* const (&rows)[N][5]) {
    for (const auto& e : rows) {
      sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                      "VALUES ('{}', '{}', '{}', '{}', '{{}}', {})",
                      e[0], e[1], e[2], e[3], e[4]));
    }
  }

  dadid::testing::TempDir dir_;
  std::optional<LedgerPool> pool_;
};

}  // namespace dadid::daemon::store::testutil
