#pragma once

// The developer's good-or-bad verdict on a whole day, kept only to check
// whether the computed day score agrees with the person who lived the day.
// One row per day: relabelling corrects the day.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

struct DayLabel {
  std::string local_day;  // YYYY-MM-DD
  std::string label;      // "good" or "bad"
  std::optional<std::string> note;
  std::string labelled_at;

  friend bool operator==(const DayLabel&, const DayLabel&) = default;
};

class DayLabelStore {
 public:
  explicit DayLabelStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The caller has parsed the day and the label; any other label fails on
  // the table's CHECK as a database error.
  Result<void> upsert(std::string_view local_day, std::string_view label, const std::optional<std::string>& note,
                      std::string_view now) const;
  // Oldest day first.
  Result<std::vector<DayLabel>> list() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
