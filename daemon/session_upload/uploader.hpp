#pragma once

// The session-stream uploader: every poll interval, up to 25 ended sessions
// of repositories opted in for the workspace go up one after another, each
// once, as a canonical body inside an envelope. Progress lives in
// `stream_cursor`, so a restart neither repeats nor skips a session.
//
// A session refused locally (an absolute path, too large) or by the control
// plane (a 4xx) waits interval × 2^attempts (at most 24 h) on its own cursor
// row, so refused sessions cannot fill the pass and hold back newer ones. A
// deferred answer (transport, 408, 429, 5xx) means the hosted side is
// unavailable: the pass ends there and the task backs off as the event
// uploader does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/session_upload/client.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::session_upload::uploader {

inline constexpr std::chrono::hours kSessionBackoffCap{24};
// The task's row in `workspace_sync_health`.
inline constexpr std::string_view kHealthTask = "sessions";

struct UploaderDeps {
  std::shared_ptr<const session_upload::client::SessionUploadClient> client;
  std::string workspace_id;
  std::string device_id;
  store::LedgerPool pool;
  std::chrono::seconds poll_interval{60};
  // The wall clock (tests move it); the loop's waits use the steady clock.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // A value in [-1, 1] for each task back-off.
  std::function<double()> jitter;
};

struct UploadPassReport {
  std::uint64_t accepted = 0;
  std::uint64_t deferred = 0;
  std::uint64_t rejected = 0;
  std::uint64_t failed = 0;

  bool empty() const { return accepted + deferred + rejected + failed == 0; }
  // "UploadPassReport { accepted: 1, deferred: 0, rejected: 0, failed: 0 }"
  std::string text() const;
  friend bool operator==(const UploadPassReport&, const UploadPassReport&) = default;
};

// The wait of a session after its n-th failed try: interval × 2^n, at most
// 24 hours, never overflowing.
std::chrono::seconds session_backoff(std::chrono::seconds interval, std::int64_t attempts);

// One pass. Fails only when the queue cannot be read; each session's
// outcome is logged and counted. `shutdown`, when given, ends the pass
// between sessions.
Result<UploadPassReport> upload_once(const UploaderDeps& deps, const ShutdownReceiver* shutdown = nullptr);

// The loop: one interval, a pass, and again, until shutdown.
void run_session_uploader(const UploaderDeps& deps, const ShutdownReceiver& shutdown);

}  // namespace dadid::daemon::session_upload::uploader
