#pragma once

// An application state whose ledger is never opened, for tests of what
// reads no store (authentication, the stream, the frame's refusals).

#include <optional>
#include <string>

#include "components_fixture.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::http::testfix {

inline AppState state_with_unused_ledger(std::optional<std::string> bearer_token) {
  return stand_in_state(std::move(bearer_token), store::LedgerPool::create("/nonexistent/dadid-unused.sqlite"));
}

}  // namespace dadid::daemon::http::testfix
