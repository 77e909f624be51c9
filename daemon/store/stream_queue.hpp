#pragma once

// The session-stream queue: which captured sessions still go to a workspace
// (their repository opted in, no checkout of it opted out, ended, never
// uploaded, not waiting out a back-off), and each session's progress on its
// `stream_cursor` row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

inline constexpr std::int64_t kStreamPassLimit = 25;

struct PendingSession {
  std::string id;
  std::string repository_id;
  std::string agent;
  std::string started_at;
  std::string redaction_policy_version;
  // Events sent by the last accepted upload (0 without a cursor).
  std::int64_t last_event_seq = 0;
  // Failed tries so far.
  std::int64_t attempts = 0;

  friend bool operator==(const PendingSession&, const PendingSession&) = default;
};

// What doctor says about the queue of a workspace.
struct StreamQueueCounts {
  std::int64_t waiting = 0;          // due now
  std::int64_t backing_off = 0;      // failed, waiting for their next try
  std::int64_t waiting_for_end = 0;  // eligible but still open
  // The error of the backing-off session due last.
  std::optional<std::string> last_error;

  friend bool operator==(const StreamQueueCounts&, const StreamQueueCounts&) = default;
};

class StreamQueue {
 public:
  explicit StreamQueue(LedgerPool pool) : pool_(std::move(pool)) {}

  // Oldest start first, at most `limit`; `now` is RFC 3339 text with
  // milliseconds, compared with each cursor's next attempt. A failure reads
  // "read stream queue: {}".
  Result<std::vector<PendingSession>> pending(std::string_view workspace_id, std::string_view now,
                                              std::int64_t limit = kStreamPassLimit) const;

  // After an accepted upload: the row holds the events sent, the digest and
  // the upload time, and any failure state is cleared.
  Result<void> mark_uploaded(std::string_view workspace_id, std::string_view session_id, std::int64_t event_count,
                             std::string_view body_sha256) const;

  // After a failed try: one more attempt, its error and when to try again.
  // The session stays pending.
  Result<void> record_failure(std::string_view workspace_id, std::string_view session_id, std::string_view error,
                              std::string_view next_attempt_at) const;

  Result<StreamQueueCounts> counts(std::string_view workspace_id, std::string_view now) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
