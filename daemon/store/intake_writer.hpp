#pragma once

// Group commit for the session-event intake. One autocommit insert waits for
// its own fsync; with many hooks posting at once that wait dominates. Appends
// that arrive while a batch is being written queue up and go together into
// the next one, written by the writer's own thread: one BEGIN IMMEDIATE,
// each append (and a prompt's scoring upsert) as statements of their own,
// then one COMMIT. A failed statement undoes only itself and fails only its
// own request; a failed COMMIT fails every request of the batch.
//
// The commit itself does not sync the log: a second thread does, and only
// then are the batch's callers told. Meanwhile the writer is already on the
// next batch, so the sync no longer stands between one batch and the next,
// and one sync covers every batch committed while the last one ran. No
// caller hears of its append before the row is committed and on disk (or
// known to have failed). Other connections may read a row in that short
// while before its sync; a crash then loses it like any unanswered post.
// The writer's connection gathers a commit's log writes and hands them to
// the file together (gathered_log.hpp).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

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
  // Set, with nothing written, when the append was to check that its session
  // exists and it does not.
  bool no_session = false;
};

class IntakeWriter {
 public:
  // At most this many appends share one transaction.
  static constexpr std::size_t kMaxBatch = 256;

  // The log is checkpointed once it holds this many frames (about 200 MB
  // of log file). The copy runs beside the writer, but every catch-up holds
  // the writer for a sync of the log or the database, and under steady load
  // most catch-ups find a reader still on older frames and must be tried
  // again. At 8,000 frames those waits added up to 3% of the writer's time
  // and set the slowest answers; a log this long makes them rare.
  static constexpr int kCheckpointFrames = 48000;

  // A batch committed while a sync runs need not wait for it to end:
  // another sync thread starts on it at once (three measured a little
  // better than two under the load bench).
  static constexpr std::size_t kSyncThreads = 3;

  explicit IntakeWriter(LedgerPool pool, int checkpoint_frames = kCheckpointFrames);
  ~IntakeWriter();
  IntakeWriter(const IntakeWriter&) = delete;
  IntakeWriter& operator=(const IntakeWriter&) = delete;

  using Completion = std::function<void(AppendOutcome)>;

  // Blocks until the batch holding this append has committed and been
  // synced, or has failed.
  AppendOutcome append(const protocol::AgentSessionEvent& event, std::optional<ScoringEnqueue> scoring);
  // Looks at the stored JSON of the append's session, on the writer's
  // thread inside the batch, before the append: an error refuses the append
  // (nothing of it is written) and is its outcome.
  using SessionVet = std::function<Result<void>(const std::string& session_json)>;

  // Queues the append and returns at once; `done` runs on the sync thread
  // once the batch is committed and synced, or has failed. The next sync
  // waits for it, so it should only hand the outcome on. With
  // `check_session` the event's session is looked up in the batch first
  // (saving the caller a pooled connection of its own for it); with `vet`
  // too, the session's row is read and handed to it.
  void append_async(protocol::AgentSessionEvent event, std::optional<ScoringEnqueue> scoring, Completion done,
                    bool check_session = false, SessionVet vet = {});

 private:
  struct Pending;
  // Where a finished append put off is left for the thread that made it.
  struct Home;
  static void bury(std::unique_ptr<Pending> p);
  struct Batch {
    std::vector<Pending*> items;
    // False when nothing was committed (BEGIN or COMMIT failed): there is
    // nothing to sync, every item already holds its failure.
    bool committed = false;
  };
  void enqueue(Pending* p);
  void run_writer();
  void run_syncer();
  bool write_batch(std::vector<Pending*>& batch);
  void checkpoint_if_due();
  void finish(Batch& batch);

  LedgerPool pool_;
  const int checkpoint_frames_;
  // Only the writer's thread uses it. A connection of its own keeps its
  // page cache (nobody else writes much, so it stays valid) and never waits
  // behind readers for one of the pool's.
  std::unique_ptr<Connection> conn_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Pending*> queue_;
  bool stop_writer_ = false;

  // Checkpoints: done inside the commit, as SQLite would, one held every
  // caller of its batch for the copy into the database and its sync; done
  // on the writer's thread between batches, it still held up the next
  // batch. So a thread of its own copies the log while the writer goes on,
  // and the writer then copies only what was committed meanwhile: the log
  // starts over only when a checkpoint has caught up before the writer's
  // next transaction begins. The copier also syncs the database after each
  // pass, so the sync in the writer's catch-up has little left to write.
  enum class Checkpoint { kIdle, kCopying, kCaughtUp };
  std::atomic<Checkpoint> checkpoint_{Checkpoint::kIdle};
  // The copier stops once a pass copies this few frames, or after this many.
  static constexpr int kCatchUpFrames = 64;
  static constexpr int kCopyPasses = 4;
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_work_;
  bool stop_checkpointer_ = false;
  void run_checkpointer();

  // Committed batches waiting for the log sync, oldest first.
  std::mutex sync_mutex_;
  std::condition_variable sync_work_;
  std::vector<Batch> committed_;
  bool stop_syncer_ = false;
  // Set by the writer before it hands over its first committed batch.
  std::filesystem::path log_path_;

  // Started last, stopped first: they use everything above. The writer
  // stops before the syncer, which then syncs what it handed over.
  std::array<std::thread, kSyncThreads> syncers_;
  std::thread checkpointer_;
  std::thread writer_;
};

}  // namespace dadid::daemon::store
