#pragma once

// The day's interruption budget (`nudge_budget`, shared with the pauses) and
// the nudges the daemon emitted (`nudge_events`). Emitting spends nothing;
// only a confirmation that the client showed a nudge spends a unit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Interruptions (confirmed nudges and claimed pauses) allowed per local day.
inline constexpr std::int64_t kDailyInterruptions = 3;

struct NudgeBudgetRow {
  std::string local_day;
  std::int64_t fired = 0;
  std::optional<std::string> last_pattern;
  std::string updated_at;
  friend bool operator==(const NudgeBudgetRow&, const NudgeBudgetRow&) = default;
};

struct NudgeEventRow {
  std::string id;
  std::string local_day;
  std::string pattern;
  std::string created_at;
  std::optional<std::string> confirmed_at;
  friend bool operator==(const NudgeEventRow&, const NudgeEventRow&) = default;
};

// {"id","localDay","pattern","createdAt","confirmedAt"} in that order.
std::string write_nudge_event_row(const NudgeEventRow& row);

class NudgeBudgetStore {
 public:
  explicit NudgeBudgetStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The day's row; a day without one reads as fired 0 and creates nothing.
  Result<NudgeBudgetRow> get_or_default(std::string_view local_day) const;
  Result<std::int64_t> unconfirmed_count(std::string_view local_day) const;
  Result<void> record_emitted(std::string_view id, std::string_view local_day, std::string_view pattern,
                              std::string_view created_at) const;
  // Nothing for an unknown id; otherwise whether the (first) confirmation
  // spent a unit of the nudge's own day.
  Result<std::optional<bool>> confirm_delivery(std::string_view id, std::string_view now) const;
  Result<std::vector<NudgeEventRow>> recent_events(std::int64_t limit) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
