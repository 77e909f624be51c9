#pragma once

// The learned whisper threshold of one user and signal class in
// `whisper_thresholds`: a dismissal makes later whispers of the class harder
// to show, an acceptance easier. No row means the default.

#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_protocol/whisper.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// Feedback on one shown whisper.
enum class WhisperFeedbackKind { kAccept, kDismiss, kCorrect };
constexpr auto json_enum(WhisperFeedbackKind) {
  return json::enum_spec("WhisperFeedbackKind", "accept", "dismiss", "correct");
}

inline constexpr double kDefaultWhisperThreshold = 0.6;
inline constexpr double kWhisperThresholdStep = 0.05;
inline constexpr double kLowestWhisperThreshold = 0.3;   // reachable by acceptances
inline constexpr double kHighestWhisperThreshold = 0.9;  // reachable by dismissals

// One step from `current`, clamped to the bounds (a NaN becomes the bound);
// `correct` keeps the value.
double next_whisper_threshold(double current, WhisperFeedbackKind kind);

class ThresholdStore {
 public:
  explicit ThresholdStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The stored threshold, or the default. Failures (also a stored value that
  // is not a number) read "threshold get: {cause}".
  Result<double> get(std::string_view user_id, protocol::SignalClass signal_class) const;

  // Reads, steps and stores the threshold in one BEGIN IMMEDIATE transaction,
  // so concurrent feedbacks never lose a step; returns the stored value.
  // `now` is the caller's current time text. Write failures read
  // "threshold apply: {cause}".
  Result<double> apply(std::string_view user_id, protocol::SignalClass signal_class, WhisperFeedbackKind kind,
                       std::string_view now) const;

  // The same on a transaction the caller holds open (for instance to commit
  // an audit row with it); the caller commits or rolls back.
  static Result<double> apply_in_tx(Connection& tx, std::string_view user_id, protocol::SignalClass signal_class,
                                    WhisperFeedbackKind kind, std::string_view now);

  static Result<double> get_on(Connection& conn, std::string_view user_id, protocol::SignalClass signal_class);

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
