#pragma once

// Recorded feedback: written by the pipeline on its own audited transaction;
// read in (created_at, id) order for the workspace uploader, where resuming
// after a cursor neither repeats nor skips rows that share a creation time.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dadid_protocol/feedback.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

class FeedbackStore {
 public:
  explicit FeedbackStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Writes the feedback row on the caller's BEGIN IMMEDIATE transaction, with
  // `label` the label's wire text and `feedback_json` the stored record. An
  // unknown guidance card (foreign key) or a repeated id fails like any other
  // insert: "insert feedback: {cause}".
  static Result<void> insert_feedback_row(Connection& tx, const protocol::Feedback& feedback,
                                          std::string_view label, std::string_view feedback_json);

  // Oldest first.
  Result<std::vector<protocol::Feedback>> list_from_start(std::int64_t limit) const;
  // Feedback strictly after the (created_at, id) pair, oldest first.
  Result<std::vector<protocol::Feedback>> list_after_cursor(std::string_view created_at, std::string_view id,
                                                            std::int64_t limit) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
