#include "daemon/store/sqlite/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace dadid::daemon::store {

using Clock = std::chrono::steady_clock;

class PoolState {
 public:
  PoolState(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}

  Result<std::unique_ptr<Connection>> acquire();
  void give_back(std::unique_ptr<Connection> conn);

  const std::filesystem::path& path() const { return path_; }
  // A connection with the pool's settings, not counted against its limit.
  Result<std::unique_ptr<Connection>> open_new(bool gather_log_writes = false);
  std::size_t open_connections() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  // A caller queued for a connection: it is handed either a connection or the
  // right to open one (a free slot), strictly in arrival order.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;
    bool permit = false;
    bool served = false;
  };

  bool expired(const Connection& c, Clock::time_point now) const {
    return now - c.opened_at() >= options_.max_lifetime;
  }
  // Closes idle connections past their idle time or lifetime. Called with the
  // lock held; the closed connections are returned so they close outside it.
  std::vector<std::unique_ptr<Connection>> prune_locked(Clock::time_point now);
  // A slot became free: give it to the first waiter, if any.
  void pass_slot_locked();

  std::filesystem::path path_;
  PoolOptions options_;
  std::mutex mu_;
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_ = 0;  // connections lent, idle or being opened
};

std::vector<std::unique_ptr<Connection>> PoolState::prune_locked(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> closed;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since >= options_.idle_timeout || expired(*it->conn, now)) {
      closed.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  for (std::size_t i = 0; i < closed.size(); ++i) pass_slot_locked();
  return closed;
}

void PoolState::pass_slot_locked() {
  if (waiters_.empty() || open_ >= options_.max_connections) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;
  w->permit = true;
  w->served = true;
  w->cv.notify_one();
}

Result<std::unique_ptr<Connection>> PoolState::open_new(bool gather_log_writes) {
  auto settings = options_.connection;
  settings.gather_log_writes = gather_log_writes;
  return Connection::open(path_, settings);
}

Result<std::unique_ptr<Connection>> PoolState::acquire() {
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_ptr<Connection> conn;
  bool may_open = false;
  {
    std::unique_lock lk(mu_);
    auto closed = prune_locked(Clock::now());
    if (waiters_.empty() && !idle_.empty()) {
      conn = std::move(idle_.back().conn);  // the most recently used one is warmest
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
      may_open = true;
    } else {
      Waiter w;
      waiters_.push_back(&w);
      const bool served = w.cv.wait_until(lk, deadline, [&] { return w.served; });
      if (!served) {
        std::erase(waiters_, &w);
        return fail(DaemonError::database("pool timed out while waiting for an open connection"));
      }
      conn = std::move(w.conn);
      may_open = w.permit;
    }
  }

  if (!may_open) {
    // Test before hand-out; a connection past its lifetime or failing the
    // ping is replaced in its own slot.
    bool usable = !expired(*conn, Clock::now());
    if (usable) {
      auto ping = conn->prepare("SELECT 1", "ping");
      usable = ping && ping->step().has_value();
    }
    if (!usable) {
      conn.reset();
      may_open = true;
    }
  }
  if (may_open) {
    auto opened = open_new();
    // Every shared connection fills its page cache in time, so their number
    // times its size is memory the daemon keeps for good, and long rows read
    // whole (a session's prompts) fill it with pages seldom read again.
    // SQLite's default is 2000 KiB; a dedicated connection keeps that.
    if (opened) {
      const auto pragma = "PRAGMA cache_size = -" + std::to_string(kSharedPageCacheKiB);
      if (auto sized = (*opened)->exec_script(pragma, "set page cache"); !sized) {
        opened = fail(sized.error());
      }
    }
    if (!opened) {
      std::lock_guard lk(mu_);
      --open_;
      pass_slot_locked();
      return fail(opened.error());
    }
    conn = std::move(*opened);
  }
  return conn;
}

void PoolState::give_back(std::unique_ptr<Connection> conn) {
  // A transaction left open (a caller bailed out mid-way) must not leak its
  // locks to the next user.
  if (!conn->autocommit()) rollback(*conn);
  std::unique_ptr<Connection> drop;
  std::lock_guard lk(mu_);
  if (!conn->autocommit() || expired(*conn, Clock::now())) {
    drop = std::move(conn);
    --open_;
    pass_slot_locked();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->served = true;
    w->cv.notify_one();
    return;
  }
  idle_.push_back({std::move(conn), Clock::now()});
}

// ---- handles ----------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

LedgerPool LedgerPool::create(std::filesystem::path path, PoolOptions options) {
  return LedgerPool(std::make_shared<PoolState>(std::move(path), options));
}

Result<PooledConnection> LedgerPool::acquire() const {
  DADID_ASSIGN_OR_RETURN(auto conn, state_->acquire());
  return PooledConnection(state_, std::move(conn));
}

const std::filesystem::path& LedgerPool::path() const { return state_->path(); }

std::size_t LedgerPool::open_connections() const { return state_->open_connections(); }

Result<std::unique_ptr<Connection>> LedgerPool::open_dedicated(bool gather_log_writes) const {
  return state_->open_new(gather_log_writes);
}

}  // namespace dadid::daemon::store
