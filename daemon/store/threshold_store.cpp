#include "daemon/store/threshold_store.hpp"

#include <cmath>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = json;

namespace {

constexpr std::string_view kGet = "threshold get";
constexpr std::string_view kApply = "threshold apply";

}  // namespace

double next_whisper_threshold(double current, WhisperFeedbackKind kind) {
  switch (kind) {
    // fmax/fmin return the bound when the other side is NaN.
    case WhisperFeedbackKind::kAccept: return std::fmax(current - kWhisperThresholdStep, kLowestWhisperThreshold);
    case WhisperFeedbackKind::kDismiss: return std::fmin(current + kWhisperThresholdStep, kHighestWhisperThreshold);
    case WhisperFeedbackKind::kCorrect: return current;
  }
  return current;
}

Result<double> ThresholdStore::get_on(Connection& conn, std::string_view user_id,
                                      protocol::SignalClass signal_class) {
  auto st = conn.prepare("SELECT threshold FROM whisper_thresholds WHERE user_id = ? AND signal_class = ?",
                         std::string(kGet));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(user_id, pj::to_wire(signal_class)); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return kDefaultWhisperThreshold;
  if (!st->column_is_number(0)) return fail(db_error(kGet, "stored threshold is not a number"));
  return st->column_double(0);
}

Result<double> ThresholdStore::get(std::string_view user_id, protocol::SignalClass signal_class) const {
  auto conn = rows::acquire(pool_, kGet);
  if (!conn) return fail(conn.error());
  return get_on(conn->get(), user_id, signal_class);
}

Result<double> ThresholdStore::apply_in_tx(Connection& tx, std::string_view user_id,
                                           protocol::SignalClass signal_class, WhisperFeedbackKind kind,
                                           std::string_view now) {
  auto current = get_on(tx, user_id, signal_class);
  if (!current) return fail(current.error());
  const double next = next_whisper_threshold(*current, kind);
  auto st = tx.prepare(
      "INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(user_id, signal_class) DO UPDATE SET threshold = excluded.threshold, "
      "updated_at = excluded.updated_at",
      std::string(kApply));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(user_id, pj::to_wire(signal_class), next, now); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return next;
}

Result<double> ThresholdStore::apply(std::string_view user_id, protocol::SignalClass signal_class,
                                     WhisperFeedbackKind kind, std::string_view now) const {
  auto conn = rows::acquire(pool_, kApply);
  if (!conn) return fail(conn.error());
  if (auto b = begin_immediate(conn->get()); !b) return fail(db_error(kApply, b.error().payload()));
  auto next = apply_in_tx(conn->get(), user_id, signal_class, kind, now);
  if (!next) {
    rollback(conn->get());
    return next;
  }
  if (auto c = commit(conn->get()); !c) {
    rollback(conn->get());
    return fail(db_error(kApply, c.error().payload()));
  }
  return next;
}

}  // namespace dadid::daemon::store
