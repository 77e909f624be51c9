#pragma once

// The developer's own answer key for the per-prompt steering read: for a
// scored prompt turn, whether the verdict shown was right, too harsh or too
// kind. An answer never changes the score; it is kept beside it with the
// verdict it answered, so it stays readable when the heuristic changes. One
// standing answer per turn: answering again replaces it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Longest stored reason, in Unicode scalar values.
inline constexpr std::size_t kCalibrationReasonMaxChars = 280;

struct PromptCalibration {
  std::string session_id;
  std::int64_t seq = 0;
  std::string label;  // "agree", "too_harsh" or "too_kind"
  std::optional<std::int64_t> shown_score;
  std::optional<std::string> shown_issue;
  std::optional<std::string> reason;
  std::string created_at;

  friend bool operator==(const PromptCalibration&, const PromptCalibration&) = default;
};

// Compact JSON, keys in field order, absent values as null.
std::string to_json(const PromptCalibration& row);

class PromptCalibrationStore {
 public:
  explicit PromptCalibrationStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Refuses a blank session id or a negative turn (invalid input); the
  // reason is trimmed and cut to 280 characters before it is stored.
  Result<void> upsert(const PromptCalibration& row) const;
  // Newest first.
  Result<std::vector<PromptCalibration>> recent(std::int64_t limit) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
