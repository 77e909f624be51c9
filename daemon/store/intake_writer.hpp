#pragma once

// Group commit for the session-event intake. One autocommit insert waits for
// its own fsync; with many hooks posting at once that wait dominates. Appends
// that arrive while a batch is being written queue up and go together into
// the next one, written by the writer's own thread: one BEGIN IMMEDIATE,
// each append (and a prompt's scoring upsert) under its own SAVEPOINT, then
// one COMMIT. A failed append rolls back only its savepoint and fails only
// its own request; a failed COMMIT fails every request of the batch. No
// caller hears of its append before the row is committed (or known to have
// failed).

#include <condition_variable>
#include <cstddef>
#include <functional>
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

  using Completion = std::function<void(AppendOutcome)>;

  // Blocks until the batch holding this append has committed or failed.
  AppendOutcome append(const protocol::AgentSessionEvent& event, std::optional<ScoringEnqueue> scoring);
  // Queues the append and returns at once; `done` runs on the writer's
  // thread once the batch has committed or failed. The next batch waits for
  // it, so it should only hand the outcome on.
  void append_async(protocol::AgentSessionEvent event, std::optional<ScoringEnqueue> scoring, Completion done);

 private:
  struct Pending;
  void enqueue(Pending* p);
  void run_writer();
  void write_batch(std::vector<Pending*>& batch);
  void checkpoint_if_due();

  LedgerPool pool_;
  // Only the writer's thread uses it. A connection of its own keeps its
  // page cache (nobody else writes much, so it stays valid) and never waits
  // behind readers for one of the pool's.
  std::unique_ptr<Connection> conn_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Pending*> queue_;
  bool stop_writer_ = false;

  // Checkpoints wait until the batch's callers have their answers: done
  // inside the commit, as SQLite would, they held every one of them for
  // the copy into the database and its sync. They still run on the
  // writer's thread, between batches: only a checkpoint followed by the
  // writer's next transaction lets the log start over, instead of growing
  // while readers come and go.
  bool checkpoint_due_ = false;
  // Started last, stopped first: it uses everything above.
  std::thread writer_;
};

}  // namespace dadid::daemon::store
