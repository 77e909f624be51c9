#pragma once

// The ledger half of a session deletion: every row the daemon keeps about one
// session, removed in one BEGIN IMMEDIATE transaction so that a failing
// statement leaves all of them in place.

#include <cstdint>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

struct SessionCascade {
  bool draft_removed = false;
  std::uint64_t artifacts_removed = 0;
  std::uint64_t events_removed = 0;
  bool session_removed = false;
  friend bool operator==(const SessionCascade&, const SessionCascade&) = default;
};

// Draft, artifacts, events, session row, then the share markers of the
// session's memory atom "mem_{session}". Events and artifacts go before the
// session row because their foreign keys point at it.
Result<SessionCascade> delete_session_cascade(const LedgerPool& pool, std::string_view session_id);

}  // namespace dadid::daemon::store
