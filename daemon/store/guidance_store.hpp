#pragma once

// Reads issued guidance: newest first, or per event in issue order. Among
// equal creation times the insertion order (rowid) decides.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dadid_protocol/guidance.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"

namespace dadid::daemon::store {

class GuidanceStore {
 public:
  explicit GuidanceStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::vector<protocol::Guidance>> list_recent(std::int64_t limit) const;
  Result<std::vector<protocol::Guidance>> list_for_event(std::string_view event_id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
