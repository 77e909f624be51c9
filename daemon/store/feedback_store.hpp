#pragma once

// Reads recorded feedback in (created_at, id) order for the workspace
// uploader; resuming after a cursor neither repeats nor skips rows that share
// a creation time.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dadid_protocol/feedback.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"

namespace dadid::daemon::store {

class FeedbackStore {
 public:
  explicit FeedbackStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Oldest first.
  Result<std::vector<protocol::Feedback>> list_from_start(std::int64_t limit) const;
  // Feedback strictly after the (created_at, id) pair, oldest first.
  Result<std::vector<protocol::Feedback>> list_after_cursor(std::string_view created_at, std::string_view id,
                                                            std::int64_t limit) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
