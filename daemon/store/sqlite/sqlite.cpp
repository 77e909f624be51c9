#include "daemon/store/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "daemon/store/sqlite/gathered_log.hpp"

namespace dadid::daemon::store {

namespace {
// Keeps a runaway caller (SQL built per call) from growing the cache forever;
// statements beyond it are prepared and finalised per use.
constexpr std::size_t kStatementCacheCapacity = 256;
}  // namespace

struct Statement::CacheEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  ~CacheEntry() { sqlite3_finalize(stmt); }
};

DaemonError db_error(std::string_view context, std::string_view cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.size());
  m.append(context).append(": ").append(cause);
  return DaemonError::database(std::move(m));
}

// ---- Statement --------------------------------------------------------------

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, CacheEntry* entry, std::string context)
    : conn_(conn), stmt_(stmt), entry_(entry), context_(std::move(context)) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      context_(std::move(other.context_)),
      last_code_(other.last_code_) {}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

DaemonError Statement::error(int code) {
  last_code_ = code;
  return db_error(context_, sqlite3_errmsg(conn_->db_));
}

Result<void> Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::span<const unsigned char> blob) {
  const int rc = sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = error(rc);
  // A failed step leaves the statement needing a reset before reuse.
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto r, step());
    if (!r) return {};
  }
}

bool Statement::failed_on_unique() const {
  return last_code_ == SQLITE_CONSTRAINT_UNIQUE || last_code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

bool Statement::column_is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }

bool Statement::column_is_integer(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }

bool Statement::column_is_number(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::vector<unsigned char> Statement::column_blob(int col) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::vector<unsigned char>(p, p + n);
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  cache_.clear();  // finalise every statement before closing
  sqlite3_close_v2(db_);
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with dozens of handler threads reading at once that mutex is where
// they queue. The setting only takes before SQLite initialises, so it is made
// before the first open (a refusal, when something opened first, is harmless).
void configure_sqlite_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // No bulk page-cache block per connection: SQLite writes a header into
    // every slot of it when a connection reads its first page, a page fault
    // each, though a short-lived command reads a few pages. Pages are
    // allocated one by one as they are read instead.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     const ConnectionSettings& settings) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  // One thread uses a connection at a time (the pool hands it out whole), so
  // SQLite's own per-connection mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, flags, settings.gather_log_writes ? gathered_log_vfs() : nullptr);
  if (rc != SQLITE_OK) {
    std::string cause = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(DaemonError::database(std::move(cause)));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, static_cast<int>(settings.busy_timeout.count()));
  // WAL first: it needs the file, so this is where a path that cannot be
  // opened or is not a database shows up.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
    char* err = nullptr;
    if (sqlite3_exec(db, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string cause = err != nullptr ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      return fail(DaemonError::database(std::move(cause)));
    }
  }
  if (settings.gather_log_writes) {
    // Gathered frames reach the file at the commit's sync: it must be asked for.
    DADID_TRY(conn->exec_script("PRAGMA synchronous = FULL", "set commit sync"));
  }
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql, std::string context) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Statement(this, it->second->stmt, it->second.get(), std::move(context));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    auto e = db_error(context, sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return fail(std::move(e));
  }
  if (it != cache_.end() || cache_.size() >= kStatementCacheCapacity) {
    // Already in use further up the stack, or the cache is full: an owned one.
    return Statement(this, stmt, nullptr, std::move(context));
  }
  auto entry = std::make_unique<Statement::CacheEntry>();
  entry->stmt = stmt;
  entry->in_use = true;
  auto* raw = entry.get();
  cache_.emplace(std::string(sql), std::move(entry));
  return Statement(this, stmt, raw, std::move(context));
}

Result<void> Connection::exec_script(std::string_view sql, std::string_view context) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      auto e = db_error(context, sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      return fail(std::move(e));
    }
    p = tail;
    if (stmt == nullptr) continue;  // only whitespace or comments were left
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      auto e = db_error(context, sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      return fail(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::string Connection::last_error_message() const { return sqlite3_errmsg(db_); }

void Connection::on_wal_commit(std::function<void(int frames)> hook) {
  wal_hook_ = std::move(hook);
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        auto& h = static_cast<Connection*>(self)->wal_hook_;
        if (h) h(frames);
        return SQLITE_OK;
      },
      this);
}

Result<Connection::CheckpointCounts> Connection::checkpoint_passive() {
  CheckpointCounts counts;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &counts.log_frames, &counts.copied_frames);
  if (rc != SQLITE_OK) return fail(DaemonError::database(std::string("checkpoint: ") + sqlite3_errmsg(db_)));
  return counts;
}

std::filesystem::path Connection::log_path() const {
  return sqlite3_filename_wal(sqlite3_db_filename(db_, "main"));
}

std::filesystem::path Connection::file_path() const { return sqlite3_db_filename(db_, "main"); }

// ---- transactions -----------------------------------------------------------

Result<void> run_statement(Connection& conn, std::string_view sql, std::string_view context) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::string(context)));
  return st.run();
}

Result<void> begin_immediate(Connection& conn) { return run_statement(conn, "BEGIN IMMEDIATE", TxTexts{}.begin); }

Result<void> commit(Connection& conn) { return run_statement(conn, "COMMIT", TxTexts{}.commit); }

void rollback(Connection& conn) {
  // A failed statement may already have rolled the transaction back.
  if (!conn.autocommit()) (void)conn.exec_script("ROLLBACK", "rollback transaction");
}

}  // namespace dadid::daemon::store
