#pragma once

// Small helpers for the ledger tests: raw SQL on a connection, failing the
// test loudly when the SQL itself is wrong.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store::testutil {

inline void exec(Connection& conn, const std::string& sql) {
  auto r = conn.exec_script(sql, "test sql");
  ASSERT_TRUE(r.has_value()) << r.error().payload();
}

inline std::int64_t query_int(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql, "test query");
  EXPECT_TRUE(st.has_value()) << st.error().payload();
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return -1;
  return st->column_int64(0);
}

// The first column of the first row; nothing for no row or NULL.
inline std::optional<std::string> query_optional_text(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql, "test query");
  EXPECT_TRUE(st.has_value()) << st.error().payload();
  if (!st) return std::nullopt;
  auto row = st->step();
  EXPECT_TRUE(row.has_value()) << sql;
  if (!row || !*row) return std::nullopt;
  return st->column_optional_text(0);
}

inline std::vector<std::string> query_texts(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql, "test query");
  EXPECT_TRUE(st.has_value()) << st.error().payload();
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << row.error().payload();
    if (!row || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// The same on a pooled connection of `pool`.
inline void exec(const LedgerPool& pool, const std::string& sql) {
  auto c = pool.acquire();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  exec(**c, sql);
}
inline std::int64_t query_int(const LedgerPool& pool, const std::string& sql) {
  auto c = pool.acquire();
  EXPECT_TRUE(c.has_value()) << c.error().display();
  return c ? query_int(**c, sql) : -1;
}
inline std::vector<std::string> query_texts(const LedgerPool& pool, const std::string& sql) {
  auto c = pool.acquire();
  EXPECT_TRUE(c.has_value()) << c.error().display();
  return c ? query_texts(**c, sql) : std::vector<std::string>{};
}

}  // namespace dadid::daemon::store::testutil
