#include "daemon/store/intake_writer.hpp"

#include <spdlog/spdlog.h>

#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kAppendSql =
    "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES (?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kAppendContext = "append agent event";

Result<void> run_sql(Connection& conn, std::string_view sql, std::string_view context) {
  auto st = conn.prepare(sql, std::string(context));
  if (!st) return fail(st.error());
  return st->run();
}

// Runs `body` under a savepoint: released on success, rolled back to (and
// released) on failure so that the batch goes on without its effects.
template <class F>
Result<void> under_savepoint(Connection& conn, std::string_view context, F&& body) {
  DADID_TRY(run_sql(conn, "SAVEPOINT intake_item", context));
  auto r = body();
  if (!r) {
    (void)run_sql(conn, "ROLLBACK TO intake_item", context);
    (void)run_sql(conn, "RELEASE intake_item", context);
    return r;
  }
  DADID_TRY(run_sql(conn, "RELEASE intake_item", context));
  return {};
}

}  // namespace

IntakeWriter::IntakeWriter(LedgerPool pool) : pool_(std::move(pool)) {
  checkpointer_ = std::thread([this] { run_checkpointer(); });
}

IntakeWriter::~IntakeWriter() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    stopping_ = true;
  }
  checkpoint_wake_.notify_one();
  checkpointer_.join();
}

void IntakeWriter::run_checkpointer() {
  std::unique_ptr<Connection> conn;
  std::unique_lock lock(checkpoint_mutex_);
  while (true) {
    checkpoint_wake_.wait(lock, [&] { return checkpoint_due_ || stopping_; });
    if (stopping_) return;
    checkpoint_due_ = false;
    lock.unlock();
    if (!conn) {
      if (auto opened = pool_.open_dedicated(); opened) {
        conn = std::move(*opened);
      } else {
        spdlog::warn("intake checkpoint: cannot open the ledger; will retry error={}", opened.error().display());
      }
    }
    // A checkpoint that cannot finish (readers still on old frames) is
    // asked for again at the next commit past the mark.
    if (conn) {
      if (auto r = conn->checkpoint_passive(); !r) {
        spdlog::warn("intake checkpoint failed; will retry error={}", r.error().display());
      }
    }
    lock.lock();
  }
}

struct IntakeWriter::Pending {
  const protocol::AgentSessionEvent* event = nullptr;
  std::string raw_json;
  std::string kind;
  std::optional<std::string> authorship;
  std::optional<ScoringEnqueue> scoring;
  AppendOutcome outcome;
  bool done = false;
  // Set when this request is to write the next batch.
  bool lead = false;
  // Each waiter sleeps on its own: waking every waiter at every commit made
  // them queue on the mutex only to sleep again.
  std::condition_variable wake;
};

AppendOutcome IntakeWriter::append(const protocol::AgentSessionEvent& event, std::optional<ScoringEnqueue> scoring) {
  Pending p;
  p.event = &event;
  // Encoding happens here, outside the lock and the transaction.
  p.raw_json = protocol::write_agent_session_event(event);
  p.kind = std::string(::dadid::json::to_wire(event.kind));
  if (event.authorship) p.authorship = std::string(::dadid::json::to_wire(event.authorship->authorship));
  p.scoring = std::move(scoring);

  std::unique_lock lock(mutex_);
  queue_.push_back(&p);
  // Nobody is writing: this request leads the next batch, whatever is queued.
  if (!writing_) p.lead = true;
  writing_ = true;
  while (true) {
    p.wake.wait(lock, [&] { return p.done || p.lead; });
    if (p.done) return std::move(p.outcome);

    std::vector<Pending*> batch;
    const std::size_t n = std::min(queue_.size(), kMaxBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    write_batch(batch);
    lock.lock();
    for (auto* b : batch) {
      b->done = true;
      if (b != &p) b->wake.notify_one();
    }
    // A leader whose own append was beyond a full batch writes the next one.
    if (!p.done) continue;
    // Otherwise whoever queued first meanwhile leads and gathers the rest.
    if (queue_.empty()) {
      writing_ = false;
    } else {
      queue_.front()->lead = true;
      queue_.front()->wake.notify_one();
    }
    return std::move(p.outcome);
  }
}

void IntakeWriter::write_batch(std::vector<Pending*>& batch) {
  const auto fail_all = [&](const DaemonError& e) {
    for (auto* p : batch) {
      p->outcome.appended = fail(e);
      p->outcome.enqueued.reset();
    }
  };
  if (!conn_) {
    auto opened = pool_.open_dedicated();
    if (!opened) return fail_all(db_error(kAppendContext, opened.error().payload()));
    conn_ = std::move(*opened);
    conn_->on_wal_commit([this](int frames) {
      if (frames < kCheckpointFrames) return;
      {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoint_due_ = true;
      }
      checkpoint_wake_.notify_one();
    });
  }
  Connection& tx = *conn_;
  if (auto b = run_sql(tx, "BEGIN IMMEDIATE", kAppendContext); !b) return fail_all(b.error());

  for (auto* p : batch) {
    const auto& e = *p->event;
    p->outcome.appended = under_savepoint(tx, kAppendContext, [&]() -> Result<void> {
      auto st = tx.prepare(kAppendSql, std::string(kAppendContext));
      if (!st) return fail(st.error());
      DADID_TRY(st->bind_all(e.id, e.session_id, p->kind, e.observed_at, p->raw_json, p->authorship));
      return st->run();
    });
    if (p->outcome.appended && p->scoring) {
      p->outcome.enqueued = under_savepoint(tx, "enqueue scoring job", [&]() -> Result<void> {
        auto st = tx.prepare(kEnqueueScoringJobSql, "enqueue scoring job");
        if (!st) return fail(st.error());
        DADID_TRY(bind_enqueue(*st, p->scoring->session_id, p->scoring->now));
        return st->run();
      });
    }
  }
  if (auto c = run_sql(tx, "COMMIT", kAppendContext); !c) {
    rollback(tx);
    fail_all(c.error());
  }
}

}  // namespace dadid::daemon::store
