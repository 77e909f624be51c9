#pragma once

// Group commit for the session-event intake. One autocommit insert waits for
// its own fsync; with many hooks posting at once that wait dominates. Appends
// that arrive while a batch is being written queue up and go together into
// the next one: one BEGIN IMMEDIATE, each append (and a prompt's scoring
// upsert) under its own SAVEPOINT, then one COMMIT. A failed append rolls
// back only its savepoint and fails only its own request; a failed COMMIT
// fails every request of the batch. No caller returns before its row is
// committed (or known to have failed).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"

namespace dadid::daemon::store {

// A scoring-queue upsert that rides in the append's batch.
struct ScoringEnqueue {
  std::string session_id;
  std::string now;
};

struct AppendOutcome {
  // The append itself: ok, or "append agent event: {driver error}" (or the
  // serialisation error) as a database error.
  Result<void> appended;
  // The enqueue, when one was asked for and the append succeeded: ok, or
  // "enqueue scoring job: {driver error}".
  std::optional<Result<void>> enqueued;
};

class IntakeWriter {
 public:
  // At most this many appends share one transaction.
  static constexpr std::size_t kMaxBatch = 256;

  // The log is checkpointed once it holds this many frames (SQLite's own
  // default point).
  static constexpr int kCheckpointFrames = 1000;

  explicit IntakeWriter(LedgerPool pool);
  ~IntakeWriter();
  IntakeWriter(const IntakeWriter&) = delete;
  IntakeWriter& operator=(const IntakeWriter&) = delete;

  // Blocks until the batch holding this append has committed or failed.
  AppendOutcome append(const protocol::AgentSessionEvent& event, std::optional<ScoringEnqueue> scoring);

 private:
  struct Pending;
  void write_batch(std::vector<Pending*>& batch);
  void run_checkpointer();

  LedgerPool pool_;
  // Only the leader of a batch uses it. A connection of its own keeps its
  // page cache (nobody else writes much, so it stays valid) and never waits
  // behind readers for one of the pool's.
  std::unique_ptr<Connection> conn_;
  std::mutex mutex_;
  std::vector<Pending*> queue_;
  // A leader holds the batch being written or is about to take one.
  bool writing_ = false;

  // Checkpoints run on a thread of their own: done inside a commit they
  // held every waiting request for the copy and the database's sync.
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wake_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace dadid::daemon::store
