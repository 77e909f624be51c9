#pragma once

// BEGIN IMMEDIATE transactions whose begin and commit failures read with the
// caller's step texts ("begin immediate tx: {cause}", "commit event tx:
// {cause}"), as the audited writers of the runtime report them.

#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"
#include "daemon/store/sqlite.hpp"

namespace dadid::daemon::pipeline {

// A store error "{store_context}: {cause}" restated as "{step}: {cause}".
DaemonError restate(const DaemonError& error, std::string_view store_context, std::string_view step);

// Runs `f(tx) -> Result<T>` inside BEGIN IMMEDIATE on a pooled connection.
// Commits when `f` succeeds and `keep(value)` holds; rolls back otherwise
// (the result of `f` is returned either way).
template <class F, class Keep>
auto in_step_tx(const store::LedgerPool& pool, std::string_view commit_step, F&& f, Keep&& keep)
    -> decltype(f(std::declval<store::Connection&>())) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  store::Connection& tx = conn->get();
  if (auto b = store::begin_immediate(tx); !b) {
    return fail(restate(b.error(), "begin transaction", "begin immediate tx"));
  }
  auto result = f(tx);
  bool kept = result.has_value();
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
    if (kept) kept = keep(*result);
  }
  if (!kept) {
    store::rollback(tx);
    return result;
  }
  if (auto c = store::commit(tx); !c) {
    store::rollback(tx);
    return fail(restate(c.error(), "commit transaction", commit_step));
  }
  return result;
}

template <class F>
auto in_step_tx(const store::LedgerPool& pool, std::string_view commit_step, F&& f)
    -> decltype(f(std::declval<store::Connection&>())) {
  return in_step_tx(pool, commit_step, std::forward<F>(f), [](const auto&...) { return true; });
}

}  // namespace dadid::daemon::pipeline
