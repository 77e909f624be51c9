#pragma once

// A thin layer over the SQLite C API: one connection with its own cache of
// prepared statements, and statement helpers whose failures are database
// errors that name the failed step ("insert audit: UNIQUE constraint failed").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dadid::daemon::store {

// "context: cause" as a database error.
DaemonError db_error(std::string_view context, std::string_view cause);

class Connection;

// A prepared statement borrowed from a connection's cache (or owned, when the
// cached one is already in use further up the stack). Bindings are cleared and
// the statement reset when the handle goes away, so the next user starts clean.
// Every failure carries the context given at prepare time.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::span<const unsigned char> blob);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();

  // Column readers of the current row (0-based, as in SQLite).
  bool column_is_null(int col) const;
  // Stored as an integer or a float.
  bool column_is_number(int col) const;
  // Stored as text (not NULL, a number or a blob).
  bool column_is_text(int col) const;
  // Stored as an integer.
  bool column_is_integer(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // NULL reads as the empty text
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  std::vector<unsigned char> column_blob(int col) const;

  // True when the last failed call broke a uniqueness constraint, for callers
  // that tell a duplicate apart from other failures.
  bool failed_on_unique() const;

 private:
  friend class Connection;
  struct CacheEntry;
  Statement(Connection* conn, sqlite3_stmt* stmt, CacheEntry* entry, std::string context);
  DaemonError error(int code);
  void release();

  Connection* conn_;
  sqlite3_stmt* stmt_;
  CacheEntry* entry_;  // null when this handle owns stmt_
  std::string context_;
  int last_code_ = 0;
};

struct ConnectionSettings {
  std::chrono::milliseconds busy_timeout{5000};
  // The log's writes are gathered and handed to the file together (see
  // gathered_log.hpp). Commits then sync the log as with synchronous FULL,
  // unless the committing thread holds a `HandOverCommitSync`: its commits
  // write the log without syncing it, and the caller syncs `log_path()`
  // itself before it tells anyone the commit happened.
  bool gather_log_writes = false;
};

// One SQLite connection: opened read-write (created when missing), write-ahead
// log, foreign keys on, busy time-out. Used by one thread at a time.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  const ConnectionSettings& settings = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement from this connection's cache, prepared on first use of `sql`.
  Result<Statement> prepare(std::string_view sql, std::string context);

  // Runs a whole multi-statement script (trigger bodies may hold ';'), one
  // statement after another; nothing is cached. Failures read "context: cause".
  Result<void> exec_script(std::string_view sql, std::string_view context);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  std::string last_error_message() const;

  // From now on this connection never checkpoints the log itself: after each
  // commit that wrote to the log, `hook` gets the log's size in frames and
  // decides. Called on the committing thread, inside the commit.
  void on_wal_commit(std::function<void(int frames)> hook);
  // Copies what it can of the log into the database without waiting for
  // readers or writers (a passive checkpoint).
  struct CheckpointCounts {
    int log_frames = 0;     // frames in the log when it started
    int copied_frames = 0;  // of those, frames now in the database
  };
  Result<CheckpointCounts> checkpoint_passive();

  // The write-ahead log file beside the database.
  std::filesystem::path log_path() const;
  // The database file itself.
  std::filesystem::path file_path() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);

  sqlite3* db_;
  std::chrono::steady_clock::time_point opened_at_;
  std::function<void(int)> wal_hook_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement::CacheEntry>, TextHash, std::equal_to<>> cache_;
};

// One statement, from the connection's cache, run to its end.
Result<void> run_statement(Connection& conn, std::string_view sql, std::string_view context);

Result<void> begin_immediate(Connection& conn);
Result<void> commit(Connection& conn);
void rollback(Connection& conn);

// What a transaction's failures to start and to commit read as: "{begin}:
// {cause}" and "{commit}: {cause}". Callers name their own step, so a failure
// says which write it was.
struct TxTexts {
  std::string_view begin = "begin transaction";
  std::string_view commit = "commit transaction";
};

// Commits whatever the body returned.
struct CommitAlways {
  template <class T>
  bool operator()(const T&) const {
    return true;
  }
};

// Runs `f(conn) -> Result<T>` inside BEGIN IMMEDIATE on a connection the
// caller holds. Commits when `f` succeeds and `keep(value)` holds (not asked
// for Result<void>); otherwise rolls back and returns what `f` returned.
// Immediate, because the writers read before they write: a deferred
// transaction would fail on a stale snapshot whenever another writer commits
// in between. BEGIN and COMMIT run as cached statements.
template <class F, class Keep = CommitAlways>
auto in_immediate_transaction(Connection& conn, const TxTexts& texts, F&& f, Keep&& keep = {})
    -> decltype(f(conn)) {
  DADID_TRY(run_statement(conn, "BEGIN IMMEDIATE", texts.begin));
  auto result = f(conn);
  bool kept = result.has_value();
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
    if (kept) kept = keep(*result);
  }
  if (!kept) {
    rollback(conn);
    return result;
  }
  if (auto c = run_statement(conn, "COMMIT", texts.commit); !c) {
    rollback(conn);
    return std::unexpected(std::move(c).error());
  }
  return result;
}

template <class F>
auto in_immediate_transaction(Connection& conn, F&& f) -> decltype(f(conn)) {
  return in_immediate_transaction(conn, TxTexts{}, std::forward<F>(f));
}

}  // namespace dadid::daemon::store
