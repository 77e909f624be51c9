#pragma once

// The event and feedback uploader: one loop that, every poll interval, sends
// the ledger's events (in ingest order) and feedback (by created time, then
// id) to the control plane, each table at most 200 items a pass and only
// when its back-off has run out. Progress survives a restart: the events
// cursor and the feedback outbox live in the ledger, and so does each task's
// health (last attempt and success, failures in a row, last error, next
// attempt), which doctor reads.
//
// A failure ends the table's pass, so nothing overtakes an earlier item, and
// the n-th failure in a row waits interval × 2^n (capped at the larger of 30
// minutes and the interval, ±10% jitter, at least what `Retry-After` asks up
// to that cap). An item refused with 400, 413 or 422 on three passes in a
// row is parked (kept, listed) and the items behind it follow; 401, 403 and
// 404 concern the whole workspace and park nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/feedback.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/config/config.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/sync/client.hpp"

namespace dadid::daemon::sync {

inline constexpr std::int64_t kUploadBatch = 200;
inline constexpr int kRefusalsBeforeParking = 3;
inline constexpr std::chrono::seconds kBackoffCapFloor{30 * 60};

// The copy that leaves the machine: no worktree path, and every free text
// (branch, summary, changed paths, string metadata, failure texts) through
// the secret scanner. The ledger's row is never changed.
protocol::DadidEvent sanitize_event_for_upload(const protocol::DadidEvent& event);
// Feedback with its free-text reason through the secret scanner.
protocol::Feedback sanitize_feedback_for_upload(const protocol::Feedback& feedback);

// The wait after the n-th failure in a row (n >= 1): interval × 2^n, capped
// at max(30 min, interval), scaled by 1 + 0.1 × `jitter` (jitter in [-1, 1]);
// never overflows. At least `retry_after` when given, up to the cap.
std::chrono::milliseconds backoff_delay(std::chrono::seconds interval, std::int64_t failures,
                                        double jitter, std::optional<std::chrono::seconds> retry_after = {});

struct UploaderContext {
  std::shared_ptr<const SyncClient> client;
  store::LedgerPool pool;
  config::WorkspaceConfig workspace;
  // The wall clock (tests move it); the loop's waits use the steady clock.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // A value in [-1, 1] for each back-off.
  std::function<double()> jitter;
};

// What one table's pass did.
struct PassReport {
  std::int64_t sent = 0;
  std::int64_t parked = 0;
  bool skipped = false;  // back-off not over yet
  bool failed = false;
};

PassReport upload_new_events(const UploaderContext& ctx, const ShutdownReceiver& shutdown);
PassReport upload_new_feedback(const UploaderContext& ctx, const ShutdownReceiver& shutdown);

// The loop: waits one interval, runs the event pass then the feedback pass
// (each when switched on), and again, until shutdown. Returns when the
// signal comes; the client is cancelled by the caller so a request in flight
// ends too.
void run_sync_uploader(const UploaderContext& ctx, const ShutdownReceiver& shutdown);

}  // namespace dadid::daemon::sync
