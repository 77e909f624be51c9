#pragma once

// Dismissals of the beliefs that prompt learning derives from calibration
// answers. Only the dismissal is stored, keyed by the inference's stable id
// (its band and direction joined by a colon), so a dismissal survives new
// answers and restoring a belief is as cheap as dismissing it.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

inline constexpr std::size_t kInferenceIdMaxChars = 128;

// The id trimmed of white space; refused (invalid input) when empty or
// longer than 128 characters.
Result<std::string> validated(std::string_view inference_id);

class PromptInferenceStore {
 public:
  explicit PromptInferenceStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Dismissing again only moves the time.
  Result<void> dismiss(std::string_view inference_id, std::string_view now) const;
  // Restoring an id that is not dismissed changes nothing.
  Result<void> restore(std::string_view inference_id) const;
  Result<std::set<std::string>> dismissed_ids() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
