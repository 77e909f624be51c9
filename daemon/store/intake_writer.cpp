#include "daemon/store/intake_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dadid_net/free_memory.hpp"
#include "daemon/base/file_sync.hpp"
#include "daemon/store/sqlite/gathered_log.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// Once no append has come for this long, the log is copied whole and cut
// back to nothing, so a burst does not leave a log of up to the checkpoint
// size (about 200 MB) on disk while the daemon runs. The busy path never
// waits for it.
constexpr std::chrono::milliseconds kIdleTruncateAfter{3000};

constexpr std::string_view kAppendSql =
    "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES (?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kAppendContext = "append agent event";
constexpr std::string_view kSessionExistsSql = "SELECT 1 FROM agent_sessions WHERE id = ?";
constexpr std::string_view kSessionJsonSql = "SELECT raw_json FROM agent_sessions WHERE id = ?";

Result<bool> session_exists(Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(kSessionExistsSql, std::string(kAppendContext));
  if (!st) return fail(st.error());
  DADID_TRY(st->bind(1, session_id));
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row;
}

// The session's stored JSON; nothing when there is no such session.
Result<std::optional<std::string>> session_json(Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(kSessionJsonSql, std::string(kAppendContext));
  if (!st) return fail(st.error());
  DADID_TRY(st->bind(1, session_id));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->column_text(0));
}

// Syncs `path` through the caller's own descriptor `fd`, opened (again) as
// needed. SQLite keeps its files while any connection (the writer's among
// them) is open; should one still be gone and made again, a sync reaches
// the new file.
Result<void> sync_file(int& fd, const std::filesystem::path& path, std::string_view what) {
  if (auto opened = open_for_sync(fd, path); !opened) {
    return fail(db_error(kAppendContext, std::string("open ").append(what).append(" ") + path.string() + ": " +
                                             opened.error().payload()));
  }
  if (auto synced = sync_data(fd); !synced) {
    return fail(db_error(kAppendContext, std::string("sync ").append(what).append(": ") + synced.error().payload()));
  }
  return {};
}

// Runs one statement of the batch. A statement that fails undoes its own
// changes (triggers' included) and leaves the batch's transaction open, so
// the batch goes on without it and no savepoint is needed around it. The few
// failures that end the transaction instead (SQLite rolls it back whole on a
// full disk or an I/O error) are told apart by the connection being back in
// autocommit: then nothing of the batch stands.
template <class F>
Result<void> run_in_batch(Connection& conn, bool& transaction_lost, F&& body) {
  auto r = body();
  if (!r && conn.autocommit()) transaction_lost = true;
  return r;
}

}  // namespace

IntakeWriter::IntakeWriter(LedgerPool pool, int checkpoint_frames)
    : pool_(std::move(pool)), checkpoint_frames_(checkpoint_frames) {
  // Named, so that a per-thread look at the daemon tells them apart.
  for (auto& t : syncers_) {
    t = std::thread([this] {
      pthread_setname_np(pthread_self(), "intake-sync");
      run_syncer();
    });
  }
  checkpointer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "intake-ckpt");
    run_checkpointer();
  });
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "intake-write");
    run_writer();
  });
}

IntakeWriter::~IntakeWriter() {
  // What is queued is still written and synced: its callers are waiting.
  {
    std::lock_guard lock(mutex_);
    stop_writer_ = true;
  }
  work_.notify_one();
  writer_.join();
  {
    std::lock_guard lock(sync_mutex_);
    stop_syncer_ = true;
  }
  sync_work_.notify_all();
  for (auto& t : syncers_) t.join();
  {
    std::lock_guard lock(checkpoint_mutex_);
    stop_checkpointer_ = true;
  }
  checkpoint_work_.notify_one();
  checkpointer_.join();
}

void IntakeWriter::checkpoint_if_due() {
  if (checkpoint_.load() != Checkpoint::kCaughtUp || !conn_) return;
  // Only what was committed while the copier ran is left to copy. A
  // checkpoint that cannot finish (readers still on old frames) is asked
  // for again at the next commit past the mark.
  if (auto r = conn_->checkpoint_passive(); !r) {
    spdlog::warn("intake checkpoint failed; will retry error={}", r.error().display());
  }
  checkpoint_.store(Checkpoint::kIdle);
}

void IntakeWriter::run_checkpointer() {
  std::unique_ptr<Connection> conn;
  int db_fd = -1;
  std::unique_lock lock(checkpoint_mutex_);
  while (true) {
    checkpoint_work_.wait(lock, [&] { return checkpoint_.load() == Checkpoint::kCopying || stop_checkpointer_; });
    if (stop_checkpointer_) {
      if (db_fd >= 0) ::close(db_fd);
      return;
    }
    lock.unlock();
    if (!conn) {
      if (auto opened = pool_.open_dedicated()) {
        conn = std::move(*opened);
      } else {
        spdlog::warn("intake checkpoint connection failed error={}", opened.error().display());
      }
    }
    // Each pass copies what the writer committed during the one before,
    // so the passes shrink; the writer's own catch-up is then short.
    int copied_before = -1;
    for (int pass = 0; conn && pass < kCopyPasses; ++pass) {
      auto r = conn->checkpoint_passive();
      if (!r) {
        spdlog::warn("intake checkpoint failed; will retry error={}", r.error().display());
        break;
      }
      const int copied = copied_before < 0 ? r->copied_frames : r->copied_frames - copied_before;
      // SQLite syncs the database only when a pass copies the whole log:
      // the writer's catch-up. Left to it, that sync wrote out every page
      // copied in the passes and held the writer for it; synced here, beside
      // the writer, it finds little left to write.
      if (copied > 0) {
        if (auto synced = sync_file(db_fd, conn->file_path(), "database"); !synced) {
          spdlog::warn("intake checkpoint could not sync the database early error={}", synced.error().display());
        }
      }
      // After a restart of the log the counts start again from zero.
      if (copied <= kCatchUpFrames) break;
      copied_before = r->copied_frames;
    }
    lock.lock();
    checkpoint_.store(Checkpoint::kCaughtUp);
  }
}

struct IntakeWriter::Pending {
  // An append put off keeps its event here; a blocking one points at the
  // caller's.
  std::optional<protocol::AgentSessionEvent> owned;
  const protocol::AgentSessionEvent* event = nullptr;
  std::string raw_json;
  std::string kind;
  std::optional<std::string> authorship;
  std::optional<ScoringEnqueue> scoring;
  AppendOutcome outcome;
  // Set for an append put off; a blocking caller sleeps on `wake` instead,
  // each on its own (waking every waiter at every commit made them queue on
  // the mutex only to sleep again).
  Completion completion;
  bool check_session = false;
  SessionVet vet;
  bool done = false;
  std::condition_variable wake;
  // An append put off is freed by the thread that made it, once finished.
  std::shared_ptr<Home> home;
  Pending* next_dead = nullptr;

  // The append failed (or cannot be said to have stored its row): no
  // enqueue is reported without it.
  void fail_with(const DaemonError& e) {
    outcome.appended = fail(e);
    outcome.enqueued.reset();
  }

  void encode(std::optional<ScoringEnqueue> s) {
    // Here, on the caller's thread, outside the lock and the transaction.
    raw_json = protocol::write_agent_session_event(*event);
    kind = std::string(::dadid::json::to_wire(event->kind));
    if (event->authorship) authorship = std::string(::dadid::json::to_wire(event->authorship->authorship));
    scoring = std::move(s);
  }
};

// A sync thread that freed what a network thread allocated took that
// thread's malloc arena lock, and under load often slept on it (as did the
// network thread, waiting to allocate). So a finished append is left on a
// list of the thread that made it, which frees it at its next append. When
// that thread ends, its list is freed and closed; later ones are freed
// where they finish.
struct IntakeWriter::Home {
  static constexpr std::uintptr_t kClosed = 1;
  // The finished appends, linked through next_dead; kClosed once the owner
  // thread has ended.
  std::atomic<std::uintptr_t> dead{0};

  static void free_list(std::uintptr_t head) {
    auto* p = reinterpret_cast<Pending*>(head);
    while (p != nullptr) {
      std::unique_ptr<Pending> doomed(p);
      p = p->next_dead;
    }
  }

  // The home of the calling thread, whose leftovers are freed first.
  static std::shared_ptr<Home> of_this_thread() {
    struct Holder {
      std::shared_ptr<Home> home = std::make_shared<Home>();
      ~Holder() { free_list(home->dead.exchange(kClosed, std::memory_order_acquire)); }
    };
    thread_local Holder holder;
    const auto head = holder.home->dead.exchange(0, std::memory_order_acquire);
    free_list(head);
    return holder.home;
  }
};

// A large append is freed where it finishes: the list would keep it for as
// long as its thread makes no other.
void IntakeWriter::bury(std::unique_ptr<Pending> p) {
  constexpr std::size_t kKeepUpTo = 64 * 1024;
  if (!p->home || p->raw_json.size() > kKeepUpTo) return;
  Home& home = *p->home;
  auto head = home.dead.load(std::memory_order_relaxed);
  do {
    if (head == Home::kClosed) return;
    p->next_dead = reinterpret_cast<Pending*>(head);
  } while (!home.dead.compare_exchange_weak(head, reinterpret_cast<std::uintptr_t>(p.get()), std::memory_order_release,
                                           std::memory_order_relaxed));
  (void)p.release();
}

void IntakeWriter::enqueue(Pending* p) {
  bool was_idle = false;
  {
    std::lock_guard lock(mutex_);
    was_idle = queue_.empty();
    queue_.push_back(p);
  }
  // A writer busy with a batch looks at the queue again before sleeping.
  if (was_idle) work_.notify_one();
}

AppendOutcome IntakeWriter::append(const protocol::AgentSessionEvent& event, std::optional<ScoringEnqueue> scoring) {
  Pending p;
  p.event = &event;
  p.encode(std::move(scoring));
  enqueue(&p);
  std::unique_lock lock(mutex_);
  p.wake.wait(lock, [&] { return p.done; });
  return std::move(p.outcome);
}

void IntakeWriter::append_async(protocol::AgentSessionEvent event, std::optional<ScoringEnqueue> scoring,
                                Completion done, bool check_session, SessionVet vet) {
  auto p = std::make_unique<Pending>();
  p->home = Home::of_this_thread();
  p->owned = std::move(event);
  p->event = &*p->owned;
  p->encode(std::move(scoring));
  p->completion = std::move(done);
  p->check_session = check_session || vet;
  p->vet = std::move(vet);
  enqueue(p.release());
}

void IntakeWriter::run_writer() {
  // Set by a commit, cleared once the log was cut back while idle.
  bool log_grown = false;
  // A copier pass that ended while the writer slept is taken up first; one
  // still running keeps the log until the next idle spell. A reader still
  // on older frames makes the cut fail (busy): it is tried again then too.
  const auto truncate_log_when_idle = [this]() -> bool {
    checkpoint_if_due();
    if (!conn_ || checkpoint_.load() != Checkpoint::kIdle) return false;
    auto st = conn_->prepare("PRAGMA wal_checkpoint(TRUNCATE)", "truncate intake log");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    const bool busy = st->column_int64(0) != 0;
    (void)st->step();
    return !busy;
  };
  std::unique_lock lock(mutex_);
  while (true) {
    const auto has_work = [&] { return !queue_.empty() || stop_writer_; };
    if (log_grown && !work_.wait_for(lock, kIdleTruncateAfter, has_work)) {
      lock.unlock();
      log_grown = !truncate_log_when_idle();
      // The burst's freed memory (request bodies, batches, caches' old
      // copies) goes back to the system rather than staying with the
      // allocator while the daemon waits.
      net::give_back_free_memory();
      lock.lock();
      continue;
    }
    work_.wait(lock, has_work);
    if (queue_.empty()) return;
    Batch batch;
    const std::size_t n = std::min(queue_.size(), kMaxBatch);
    batch.items.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    batch.committed = write_batch(batch.items);
    if (batch.committed) log_grown = true;
    bool was_idle = false;
    {
      std::lock_guard sync_lock(sync_mutex_);
      if (batch.committed && log_path_.empty()) log_path_ = conn_->log_path();
      was_idle = committed_.empty();
      committed_.push_back(std::move(batch));
    }
    if (was_idle) sync_work_.notify_one();
    checkpoint_if_due();
    lock.lock();
  }
}

void IntakeWriter::run_syncer() {
  int log_fd = -1;
  std::unique_lock lock(sync_mutex_);
  while (true) {
    sync_work_.wait(lock, [&] { return !committed_.empty() || stop_syncer_; });
    if (committed_.empty()) {
      if (log_fd >= 0) ::close(log_fd);
      return;
    }
    std::vector<Batch> batches = std::move(committed_);
    committed_.clear();
    lock.unlock();
    const bool any_committed = std::ranges::any_of(batches, [](const Batch& b) { return b.committed; });
    // One sync covers every batch committed before it starts.
    if (any_committed) {
      if (auto synced = sync_file(log_fd, log_path_, "log"); !synced) {
        // The rows are committed but maybe not on disk: their callers are
        // not told they were stored.
        spdlog::error("intake log sync failed error={}", synced.error().display());
        for (auto& b : batches) {
          if (!b.committed) continue;
          for (auto* p : b.items) {
            if (p->outcome.appended) p->fail_with(synced.error());
          }
        }
      }
    }
    for (auto& b : batches) finish(b);
    lock.lock();
  }
}

void IntakeWriter::finish(Batch& batch) {
  std::vector<std::unique_ptr<Pending>> put_off;
  put_off.reserve(batch.items.size());
  bool any_blocked = false;
  for (auto* b : batch.items) {
    if (b->completion) {
      put_off.emplace_back(b);
    } else {
      any_blocked = true;
    }
  }
  // Only a blocked caller needs the queue's lock (it sleeps on it): a batch
  // of appends put off no longer holds up the callers queueing new ones.
  if (any_blocked) {
    std::lock_guard lock(mutex_);
    for (auto* b : batch.items) {
      if (b->completion) continue;
      // The caller may return (and its Pending go) as soon as it wakes.
      b->done = true;
      b->wake.notify_one();
    }
  }
  for (auto& b : put_off) {
    try {
      b->completion(std::move(b->outcome));
    } catch (const std::exception& e) {
      spdlog::error("intake append completion failed error={}", e.what());
    }
    // What the caller handed in (a connection, work that keeps the network
    // running) is let go here and now; only the append's own data waits.
    b->completion = nullptr;
    b->vet = nullptr;
    bury(std::move(b));
  }
}

bool IntakeWriter::write_batch(std::vector<Pending*>& batch) {
  const auto fail_all = [&](const DaemonError& e) {
    for (auto* p : batch) p->fail_with(e);
    return false;
  };
  if (!conn_) {
    auto opened = pool_.open_dedicated(/*gather_log_writes=*/true);
    if (!opened) return fail_all(db_error(kAppendContext, opened.error().payload()));
    conn_ = std::move(*opened);
    conn_->on_wal_commit([this](int frames) {
      if (frames < checkpoint_frames_) return;
      auto idle = Checkpoint::kIdle;
      if (!checkpoint_.compare_exchange_strong(idle, Checkpoint::kCopying)) return;
      std::lock_guard lock(checkpoint_mutex_);
      checkpoint_work_.notify_one();
    });
  }
  Connection& tx = *conn_;
  if (auto b = run_statement(tx, "BEGIN IMMEDIATE", kAppendContext); !b) return fail_all(b.error());

  for (auto* p : batch) {
    const auto& e = *p->event;
    if (p->check_session) {
      std::optional<std::string> json;
      Result<bool> exists = false;
      if (p->vet) {
        auto found = session_json(tx, e.session_id);
        if (!found) {
          exists = fail(found.error());
        } else {
          exists = found->has_value();
          if (*found) json = std::move(**found);
        }
      } else {
        exists = session_exists(tx, e.session_id);
      }
      if (!exists) {
        p->fail_with(exists.error());
        continue;
      }
      if (!*exists) {
        p->outcome.no_session = true;
        p->fail_with(db_error(kAppendContext, "no session " + e.session_id));
        continue;
      }
      if (p->vet) {
        Result<void> vetted = fail(db_error(kAppendContext, "session vet failed"));
        try {
          vetted = p->vet(*json);
        } catch (const std::exception& ex) {
          vetted = fail(db_error(kAppendContext, ex.what()));
        }
        if (!vetted) {
          p->fail_with(vetted.error());
          continue;
        }
      }
    }
    bool lost = false;
    p->outcome.appended = run_in_batch(tx, lost, [&]() -> Result<void> {
      DADID_ASSIGN_OR_RETURN(auto st, tx.prepare(kAppendSql, std::string(kAppendContext)));
      DADID_TRY(st.bind_all(e.id, e.session_id, p->kind, e.observed_at, p->raw_json, p->authorship));
      return st.run();
    });
    if (p->outcome.appended && p->scoring) {
      p->outcome.enqueued = run_in_batch(tx, lost, [&]() -> Result<void> {
        DADID_ASSIGN_OR_RETURN(auto st, tx.prepare(kEnqueueScoringJobSql, "enqueue scoring job"));
        DADID_TRY(bind_enqueue(st, p->scoring->session_id, p->scoring->now));
        return st.run();
      });
    }
    if (lost) {
      const DaemonError cause = !p->outcome.appended ? p->outcome.appended.error() : p->outcome.enqueued->error();
      return fail_all(cause);
    }
  }
  Result<void> committed;
  {
    // The commit only hands its log writes to the file: the sync threads
    // sync the log before anyone hears of the rows.
    HandOverCommitSync hand_over;
    committed = run_statement(tx, "COMMIT", kAppendContext);
  }
  if (!committed) {
    rollback(tx);
    return fail_all(committed.error());
  }
  return true;
}

}  // namespace dadid::daemon::store
