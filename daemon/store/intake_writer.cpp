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
  writer_ = std::thread([this] { run_writer(); });
}

IntakeWriter::~IntakeWriter() {
  // What is queued is still written: its callers are waiting for it.
  {
    std::lock_guard lock(mutex_);
    stop_writer_ = true;
  }
  work_.notify_one();
  writer_.join();
}

void IntakeWriter::checkpoint_if_due() {
  if (!checkpoint_due_ || !conn_) return;
  checkpoint_due_ = false;
  // A checkpoint that cannot finish (readers still on old frames) is asked
  // for again at the next commit past the mark.
  if (auto r = conn_->checkpoint_passive(); !r) {
    spdlog::warn("intake checkpoint failed; will retry error={}", r.error().display());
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
  bool done = false;
  std::condition_variable wake;

  void encode(std::optional<ScoringEnqueue> s) {
    // Here, on the caller's thread, outside the lock and the transaction.
    raw_json = protocol::write_agent_session_event(*event);
    kind = std::string(::dadid::json::to_wire(event->kind));
    if (event->authorship) authorship = std::string(::dadid::json::to_wire(event->authorship->authorship));
    scoring = std::move(s);
  }
};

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
                                Completion done) {
  auto p = std::make_unique<Pending>();
  p->owned = std::move(event);
  p->event = &*p->owned;
  p->encode(std::move(scoring));
  p->completion = std::move(done);
  enqueue(p.release());
}

void IntakeWriter::run_writer() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return !queue_.empty() || stop_writer_; });
    if (queue_.empty()) return;
    std::vector<Pending*> batch;
    const std::size_t n = std::min(queue_.size(), kMaxBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    write_batch(batch);
    std::vector<std::unique_ptr<Pending>> put_off;
    lock.lock();
    for (auto* b : batch) {
      if (b->completion) {
        put_off.emplace_back(b);
      } else {
        // The caller may return (and its Pending go) as soon as it wakes.
        b->done = true;
        b->wake.notify_one();
      }
    }
    lock.unlock();
    for (auto& b : put_off) {
      try {
        b->completion(std::move(b->outcome));
      } catch (const std::exception& e) {
        spdlog::error("intake append completion failed error={}", e.what());
      }
    }
    put_off.clear();
    checkpoint_if_due();
    lock.lock();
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
      if (frames >= kCheckpointFrames) checkpoint_due_ = true;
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
