#pragma once

// Row helpers shared by the ledger stores: borrowing a pool connection under
// the failing step's name, fetching whole result sets, and decoding stored
// `raw_json` rows all-or-nothing (the first row that does not decode fails
// the whole read; nothing is skipped).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "dadid_json/error.hpp"

namespace dadid::daemon::store::rows {

// A pool connection; a failure to get one reads "{context}: {cause}".
inline Result<PooledConnection> acquire(const LedgerPool& pool, std::string_view context) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(context, conn.error().payload()));
  return conn;
}

// Borrows a connection and runs `f(conn)` in `in_immediate_transaction`; a
// failure to get the connection reads "{texts.begin}: {cause}", as one to
// begin does.
template <class F, class Keep = CommitAlways>
auto transaction(const LedgerPool& pool, const TxTexts& texts, F&& f, Keep&& keep = {})
    -> decltype(f(std::declval<Connection&>())) {
  DADID_ASSIGN_OR_RETURN(auto conn, acquire(pool, texts.begin));
  return in_immediate_transaction(conn.get(), texts, std::forward<F>(f), std::forward<Keep>(keep));
}

// A prepared statement with its arguments bound, together with the pool
// connection it was prepared on. Members are in this order so the statement
// is reset before its connection goes back to the pool.
struct Query {
  PooledConnection conn;
  Statement st;
};

// Borrows a connection, prepares `sql` and binds `args` in order; every
// failure reads "{context}: {cause}".
template <class... Args>
Result<Query> query(const LedgerPool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  DADID_ASSIGN_OR_RETURN(auto conn, acquire(pool, context));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(sql, std::string(context)));
  DADID_TRY(st.bind_all(args...));
  return Query{std::move(conn), std::move(st)};
}

// "?" repeated `n` times, joined by `separator`.
inline std::string placeholders(std::size_t n, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += '?';
  }
  return out;
}

// Steps through every row, calling `f(const Statement&)` on each.
template <class F>
Result<void> each_row(Statement& st, F&& f) {
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return {};
    f(static_cast<const Statement&>(st));
  }
}

// Decodes column 0 of each row with `read` (text -> expected<T,
// DecodeError>) and calls `f(const Statement&, T&&)`; stops at the first
// text that does not decode: "{what}: {reader message}".
template <class Read, class F>
Result<void> each_decoded(Statement& st, std::string_view what, Read&& read, F&& f) {
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return {};
    auto rec = read(st.column_text(0));
    if (!rec) return fail(db_error(what, rec.error().text()));
    f(static_cast<const Statement&>(st), std::move(*rec));
  }
}

// Column 0 of every row as text.
inline Result<std::vector<std::string>> texts(Statement& st) {
  std::vector<std::string> out;
  DADID_TRY(each_row(st, [&](const Statement& s) { out.push_back(s.column_text(0)); }));
  return out;
}

// Decodes each stored text with `read` (text -> expected<T, DecodeError>);
// the first failure reads "{what}: {reader message}".
template <class T, class Read>
Result<std::vector<T>> decode_all(const std::vector<std::string>& stored, std::string_view what, Read&& read) {
  std::vector<T> out;
  out.reserve(stored.size());
  for (const auto& text : stored) {
    auto rec = read(text);
    if (!rec) return fail(db_error(what, rec.error().text()));
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace dadid::daemon::store::rows
