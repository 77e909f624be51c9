#pragma once

// BEGIN IMMEDIATE transactions whose begin and commit failures read with the
// caller's step texts ("begin immediate tx: {cause}", "commit event tx:
// {cause}"), as the audited writers of the runtime report them.

#include <string_view>
#include <utility>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::pipeline {

// Runs `f(tx) -> Result<T>` inside BEGIN IMMEDIATE on a pooled connection.
// Commits when `f` succeeds and `keep(value)` holds; rolls back otherwise
// (the result of `f` is returned either way). A failure to get a connection
// is returned as it came.
template <class F, class Keep>
auto in_step_tx(const store::LedgerPool& pool, std::string_view commit_step, F&& f, Keep&& keep)
    -> decltype(f(std::declval<store::Connection&>())) {
  DADID_ASSIGN_OR_RETURN(auto conn, pool.acquire());
  return store::in_immediate_transaction(conn.get(), {.begin = "begin immediate tx", .commit = commit_step},
                                         std::forward<F>(f), std::forward<Keep>(keep));
}

template <class F>
auto in_step_tx(const store::LedgerPool& pool, std::string_view commit_step, F&& f)
    -> decltype(f(std::declval<store::Connection&>())) {
  return in_step_tx(pool, commit_step, std::forward<F>(f), store::CommitAlways{});
}

}  // namespace dadid::daemon::pipeline
