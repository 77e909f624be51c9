#pragma once

// A session's events from a point in its order on, for a reader that keeps
// what it folded from the events before that point (session_folds.hpp):
// each event comes with the session's mark as the same statement saw it, so
// the reader can tell whether the events it holds are still all there is
// before the point, and carry its fold over the rest, or must fold anew.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Where an event sorts among its session's events: by instant text, then id.
struct EventOrderKey {
  std::string observed_at;
  std::string id;
  friend bool operator==(const EventOrderKey&, const EventOrderKey&) = default;
};

// The session's events that sort after `after` in `list_events` order
// (every event without it), each decoded and handed to `each` with its
// stored order key and the session's mark (its rewrites counter, and its
// event count, not the count of events handed). Errors read as
// `AgentSessionStore::for_each_event`'s.
Result<void> for_each_event_after(
    const LedgerPool& pool, std::string_view session_id, const std::optional<EventOrderKey>& after,
    const std::function<void(const SessionEventsMark& mark, EventOrderKey&& key, protocol::AgentSessionEvent&&)>&
        each);

}  // namespace dadid::daemon::store
