#pragma once

// The workspace uploader's position in each uploaded table ("events",
// "feedback"): one row of `sync_state` per table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Stored and returned as they are; which value carries the position is the
// uploader's choice (the insertion number for events, the (created_at, id)
// pair for feedback).
struct SyncCursor {
  std::string last_uploaded_at;
  std::string last_uploaded_id;
  std::int64_t last_uploaded_seq = 0;

  friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

class SyncStateStore {
 public:
  explicit SyncStateStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // None until the table's cursor has been set once. A row whose columns do
  // not hold text, text and integer fails with "get sync_state {table}: ...".
  Result<std::optional<SyncCursor>> get(std::string_view table_name) const;
  // One row per table; a second call replaces all three values.
  Result<void> set(std::string_view table_name, const SyncCursor& cursor) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
