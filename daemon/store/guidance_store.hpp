#pragma once

// Issued guidance: written by the ingest pipeline inside its transaction;
// read newest first, or per event in issue order. Among equal creation times
// the insertion order (rowid) decides.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "dadid_protocol/guidance.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

class GuidanceStore {
 public:
  explicit GuidanceStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Writes the guidance row on the caller's BEGIN IMMEDIATE transaction.
  // False (nothing written, the transaction still usable) when guidance with
  // the same dedupe key is already stored; other failures read
  // "insert guidance: {cause}".
  static Result<bool> insert_guidance_row(Connection& tx, const protocol::Guidance& guidance,
                                          std::string_view guidance_json);

  Result<std::vector<protocol::Guidance>> list_recent(std::int64_t limit) const;
  // The newest `limit` cards one at a time, newest first, each decoded as
  // it is read, until `each` answers false: a caller that keeps a few of
  // them reads no further.
  Result<void> each_recent(std::int64_t limit, const std::function<bool(protocol::Guidance&&)>& each) const;
  Result<std::vector<protocol::Guidance>> list_for_event(std::string_view event_id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
