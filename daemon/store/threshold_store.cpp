/*
 * Keeps a whisper threshold for each user and signal class and moves it by a fixed step as
 * feedback arrives. apply opens an immediate transaction on a pooled connection and hands it to
 * apply_in_tx, which reads the current value through get_on, asks next_whisper_threshold for the
 * new one and writes it back. apply_in_tx neither begins nor commits, so a caller can make it part
 * of a larger transaction.
 */
#include "daemon/store/threshold_store.hpp"

#include <cmath>

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = json;

namespace {

constexpr std::string_view kGet = "threshold get";
constexpr std::string_view kApply = "threshold apply";

}  // namespace

// Accepting lowers the threshold and dismissing raises it. A value less than a step from its bound
// lands on the bound, and repeated feedback then leaves it there.
double next_whisper_threshold(double current, WhisperFeedbackKind kind) {
  switch (kind) {
    // fmax/fmin return the bound when the other side is NaN.
    case WhisperFeedbackKind::kAccept: return std::fmax(current - kWhisperThresholdStep, kLowestWhisperThreshold);
    case WhisperFeedbackKind::kDismiss: return std::fmin(current + kWhisperThresholdStep, kHighestWhisperThreshold);
    case WhisperFeedbackKind::kCorrect: return current;
  }
  // Reached only when kind holds a value outside the enumerators; the threshold then stays as it
  // was.
  return current;
}

Result<double> ThresholdStore::get_on(Connection& conn, std::string_view user_id,
                                      protocol::SignalClass signal_class) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn.prepare("SELECT threshold FROM whisper_thresholds WHERE user_id = ? AND signal_class = ?",
                                      std::string(kGet)));
  DADID_TRY(st.bind_all(user_id, pj::to_wire(signal_class)));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // No row is not an error: the pair starts from the default, and the first feedback moves on from
  // there.
  if (!row) return kDefaultWhisperThreshold;
  // SQLite can keep text in a numeric column and would convert it to some number when read as a
  // double, so the type is checked first.
  if (!st.column_is_number(0)) return fail(db_error(kGet, "stored threshold is not a number"));
  return st.column_double(0);
}

Result<double> ThresholdStore::get(std::string_view user_id, protocol::SignalClass signal_class) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kGet));
  return get_on(conn.get(), user_id, signal_class);
}

Result<double> ThresholdStore::apply_in_tx(Connection& tx, std::string_view user_id,
                                           protocol::SignalClass signal_class, WhisperFeedbackKind kind,
                                           std::string_view now) {
  DADID_ASSIGN_OR_RETURN(auto current, get_on(tx, user_id, signal_class));
  const double next = next_whisper_threshold(current, kind);
  // The upsert keeps one row per user and signal class. It also runs when the feedback left the
  // value unchanged, which still moves updated_at and stores the default for a pair that had no
  // row.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare("INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(user_id, signal_class) DO UPDATE SET threshold = excluded.threshold, "
                 "updated_at = excluded.updated_at",
                 std::string(kApply)));
  DADID_TRY(st.bind_all(user_id, pj::to_wire(signal_class), next, now));
  DADID_TRY(st.run());
  return next;
}

Result<double> ThresholdStore::apply(std::string_view user_id, protocol::SignalClass signal_class,
                                     WhisperFeedbackKind kind, std::string_view now) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kApply));
  const std::string begin = fmt::format("{}: begin transaction", kApply);
  const std::string commit = fmt::format("{}: commit transaction", kApply);
  // An immediate transaction takes the write lock before the read. Otherwise two writers could
  // start from the same value, and one of the two steps would be lost.
  return in_immediate_transaction(conn.get(), {begin, commit}, [&](Connection& tx) {
    return apply_in_tx(tx, user_id, signal_class, kind, now);
  });
}

}  // namespace dadid::daemon::store
