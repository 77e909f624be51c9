#pragma once

// Repository events in `events`: written by the ingest pipeline inside its
// transaction, read back in insertion order (the `event_ingest_seq` number,
// never reused) for the workspace uploader. Events flagged no-sync are never
// listed, so they neither advance nor block the upload cursor.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// An event with its insertion number.
using SeqEvent = std::pair<std::int64_t, protocol::DadidEvent>;

class EventStore {
 public:
  explicit EventStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Writes the event row on the caller's BEGIN IMMEDIATE transaction; the
  // insertion number is assigned in the same transaction. An id already
  // stored is the duplicate-constraint error "event id {id}: {cause}".
  static Result<void> insert_event_row_with_sync_mode(Connection& tx, const protocol::DadidEvent& event,
                                                      std::string_view event_json, bool no_sync);

  Result<std::vector<SeqEvent>> list_from_start(std::int64_t limit) const;
  // Events numbered strictly above `seq`, ascending.
  Result<std::vector<SeqEvent>> list_after_seq(std::int64_t seq, std::int64_t limit) const;

  static Result<std::vector<SeqEvent>> decode_seq_rows(std::vector<std::pair<std::int64_t, std::string>> stored);

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
