#pragma once

// An application state whose ledger is never opened, for tests of what
// reads no store (authentication, the stream, the frame's refusals).

#include <optional>
#include <string>

#include "daemon/http/state.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::http::testfix {

inline AppState state_with_unused_ledger(std::optional<std::string> bearer_token) {
  return AppState::wired(std::move(bearer_token), store::LedgerPool::create("/nonexistent/dadid-unused.sqlite"),
                         std::nullopt);
}

}  // namespace dadid::daemon::http::testfix
