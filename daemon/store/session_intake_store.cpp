#include "daemon/store/session_intake_store.hpp"

#include "dadid_json/record.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<void> link_session_repository(const LedgerPool& pool, std::string_view session_id,
                                     std::string_view repository_id) {
  auto q = rows::query(pool, "link session repository", "UPDATE agent_sessions SET repository_id = ? WHERE id = ?",
                       repository_id, session_id);
  if (!q) return fail(q.error());
  return q->st.run();
}

UserTurnRows::UserTurnRows(std::vector<UserTurnRow> rows) { append(std::move(rows)); }

UserTurnRows UserTurnRows::followed_by(std::vector<UserTurnRow> more) const {
  UserTurnRows out = *this;
  out.append(std::move(more));
  return out;
}

void UserTurnRows::append(std::vector<UserTurnRow> more) {
  if (more.empty()) return;
  std::size_t i = 0;
  // A part-filled last block may be shared: it is copied, never changed.
  if (size_ % kBlock != 0) {
    auto last = std::make_shared<Block>(*blocks_.back());
    for (; i < more.size() && last->size() < kBlock; ++i) last->push_back(std::move(more[i]));
    blocks_.back() = std::move(last);
  }
  while (i < more.size()) {
    auto block = std::make_shared<Block>();
    block->reserve(std::min(kBlock, more.size() - i));
    for (; i < more.size() && block->size() < kBlock; ++i) block->push_back(std::move(more[i]));
    blocks_.push_back(std::move(block));
  }
  size_ += more.size();
}

std::size_t UserTurnRows::same_start(const UserTurnRows& other) const {
  const std::size_t most = std::min(size_, other.size_);
  std::size_t same = 0;
  while (same < most) {
    const std::size_t b = same / kBlock;
    const std::size_t block_end = std::min(most, (b + 1) * kBlock);
    if (blocks_[b] == other.blocks_[b]) {
      same = block_end;
      continue;
    }
    for (; same < block_end; ++same) {
      if ((*this)[same] != other[same]) return same;
    }
  }
  return same;
}

bool operator==(const UserTurnRows& a, const std::vector<UserTurnRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kListUserTurns = "list agent events";

// Every event of the session in stored order, straight from the
// (session_id, observed_at, id, kind) index: the reader numbers them as they
// come and keeps the user rows, whose stored JSON alone is read. Numbering
// in SQL instead made SQLite sort the answer, every summary with it, which
// grew with the session.
constexpr std::string_view kUserTurnRowsSql =
    "SELECT kind, observed_at, CASE WHEN kind IN ('task_prompt', 'user_decision') THEN json_extract(raw_json, "
    "'$.summary') END, CASE WHEN kind IN ('task_prompt', 'user_decision') THEN json_extract(raw_json, "
    "'$.authorship.authorship') END, id FROM agent_session_events WHERE session_id = ? ORDER BY observed_at ASC, "
    "id ASC";

// The user rows after a known one (?2 observed_at, ?3 id), each with the count
// of the session's events after that row up to and including itself.
constexpr std::string_view kUserTurnRowsAfterSql =
    "SELECT (SELECT COUNT(*) FROM agent_session_events AS c WHERE c.session_id = e.session_id AND (c.observed_at, "
    "c.id) > (?2, ?3) AND (c.observed_at, c.id) <= (e.observed_at, e.id)), e.kind, e.observed_at, "
    "json_extract(e.raw_json, '$.summary'), json_extract(e.raw_json, '$.authorship.authorship'), e.id FROM "
    "agent_session_events AS e WHERE e.session_id = ?1 AND (e.observed_at, e.id) > (?2, ?3) AND e.kind IN "
    "('task_prompt', 'user_decision') ORDER BY e.observed_at ASC, e.id ASC";

struct ReadRows {
  std::vector<UserTurnRow> rows;
  // The event id of the last row; empty with no rows.
  std::string last_id;
};

bool is_user_kind(std::string_view kind) { return kind == "task_prompt" || kind == "user_decision"; }

// Runs a prepared statement of one of the shapes above: with `numbered`,
// every event of the session comes (kind first) and is numbered here;
// otherwise only user rows come, numbered by the first column. `seq_base`
// is added to the numbers. With `chunk` set, rows go to it in pieces of up
// to kChunkRows rows or about kChunkBytes of text as they are read instead
// of piling up in the answer: the folds copy what they are given, and with
// long prompts a piece by count alone held megabytes at once in every
// reading thread, which the allocator kept after.
Result<ReadRows> collect_user_turn_rows(Statement& st, std::int64_t seq_base, bool numbered,
                                        const std::function<void(std::vector<UserTurnRow>)>& chunk = {}) {
  constexpr std::size_t kChunkRows = 256;
  constexpr std::size_t kChunkBytes = 64 * 1024;
  std::vector<UserTurnRow> out;
  std::size_t bytes = 0;
  std::string last_id;
  std::int64_t seen = 0;
  std::optional<DaemonError> bad;
  const int col = numbered ? 0 : 1;
  auto r = rows::each_row(st, [&](const Statement& s) {
    ++seen;
    const std::string kind = s.column_text(col);
    if (numbered && !is_user_kind(kind)) return;
    UserTurnRow row;
    row.seq = seq_base + (numbered ? seen : s.column_int64(0));
    row.kind = kind == "user_decision" ? protocol::AgentSessionEventKind::kUserDecision
                                       : protocol::AgentSessionEventKind::kTaskPrompt;
    row.observed_at = s.column_text(col + 1);
    row.summary = s.column_optional_text(col + 2);
    if (auto a = s.column_optional_text(col + 3)) {
      auto parsed = ::dadid::json::from_wire<protocol::Authorship>(*a);
      if (!parsed && !bad) bad = db_error(kListUserTurns, "unknown authorship " + *a);
      row.authorship = parsed ? std::optional(*parsed) : std::nullopt;
    }
    last_id = s.column_text(col + 4);
    bytes += row.summary ? row.summary->size() : 0;
    out.push_back(std::move(row));
    if (chunk && (out.size() >= kChunkRows || bytes >= kChunkBytes) && !bad) {
      chunk(std::exchange(out, {}));
      bytes = 0;
    }
  });
  if (!r) return fail(r.error());
  if (bad) return fail(*bad);
  if (chunk && !out.empty()) chunk(std::exchange(out, {}));
  return ReadRows{std::move(out), std::move(last_id)};
}

Result<ReadRows> user_turn_rows_of(Connection& conn, std::string_view session_id,
                                   const std::function<void(std::vector<UserTurnRow>)>& chunk = {}) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(kUserTurnRowsSql, std::string(kListUserTurns)));
  DADID_TRY(st.bind_all(session_id));
  return collect_user_turn_rows(st, 0, true, chunk);
}

// The rows after `last`, which is event `last_id`.
Result<ReadRows> user_turn_rows_after(Connection& conn, std::string_view session_id, const UserTurnRow& last,
                                      const std::string& last_id,
                                      const std::function<void(std::vector<UserTurnRow>)>& chunk = {}) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(kUserTurnRowsAfterSql, std::string(kListUserTurns)));
  DADID_TRY(st.bind_all(session_id, last.observed_at, last_id));
  auto out = collect_user_turn_rows(st, last.seq, false, chunk);
  if (out && out->last_id.empty()) out->last_id = last_id;
  return out;
}

}  // namespace

Result<std::vector<std::vector<UserTurnRow>>> list_user_turn_rows(const LedgerPool& pool,
                                                                  std::span<const std::string> session_ids) {
  auto conn = rows::acquire(pool, kListUserTurns);
  if (!conn) return fail(conn.error());
  Connection& c = conn->get();
  // One read transaction: one snapshot, and the pages read for one session
  // stay cached for the next instead of being dropped by other commits.
  if (auto b = run_statement(c, "BEGIN", kListUserTurns); !b) return fail(b.error());
  std::vector<std::vector<UserTurnRow>> out;
  out.reserve(session_ids.size());
  for (const auto& id : session_ids) {
    auto rows = user_turn_rows_of(c, id);
    if (!rows) {
      rollback(c);
      return fail(rows.error());
    }
    out.push_back(std::move(rows->rows));
  }
  if (auto e = run_statement(c, "COMMIT", kListUserTurns); !e) {
    rollback(c);
    return fail(e.error());
  }
  return out;
}

UserTurnRowCache::UserTurnRowCache(Fold fold) : fold_(std::move(fold)) {}

Result<std::vector<UserTurnRowCache::State>> UserTurnRowCache::read(const LedgerPool& pool,
                                                                   std::span<const std::string> session_ids,
                                                                   const std::function<bool(const State&)>& go_on) {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, kListUserTurns));
  Connection& c = conn.get();
  // The counters and any rows read come from one snapshot.
  DADID_TRY(run_statement(c, "BEGIN", kListUserTurns));
  const auto failed = [&](const DaemonError& e) {
    rollback(c);
    return fail(e);
  };

  // A session without a counter row has had no change since the counters
  // were introduced: 0 and 0, and any change raises `version`.
  std::unordered_map<std::string, Counters> counters;
  if (!session_ids.empty()) {
    auto st = c.prepare("SELECT session_id, version, rewrites FROM agent_session_event_versions WHERE session_id IN (" +
                            rows::placeholders(session_ids.size(), ", ") + ")",
                        std::string(kListUserTurns));
    if (!st) return failed(st.error());
    for (std::size_t i = 0; i < session_ids.size(); ++i) {
      if (auto b = st->bind(static_cast<int>(i + 1), session_ids[i]); !b) return failed(b.error());
    }
    auto r = rows::each_row(
        *st, [&](const Statement& s) { counters[s.column_text(0)] = Counters{s.column_int64(1), s.column_int64(2)}; });
    if (!r) return failed(r.error());
  }

  std::vector<State> out;
  out.reserve(session_ids.size());
  for (const auto& id : session_ids) {
    const auto found = counters.find(id);
    const Counters now = found == counters.end() ? Counters{} : found->second;
    Entry before;
    {
      std::lock_guard lock(mutex_);
      if (auto e = entries_.find(id); e != entries_.end()) before = e->second;
    }
    if (before.state && before.at.version == now.version) {
      out.push_back(before.state);
      if (go_on && !go_on(out.back())) break;
      continue;
    }
    // Only new rows after the last one read: the state of the rest holds.
    // Rows are folded in pieces as they are read, so a session read whole
    // never has all its rows in memory at once.
    const bool appended = before.state && before.last && before.at.rewrites == now.rewrites &&
                          before.at.version < now.version;
    Entry made{now, appended ? before.state : nullptr, appended ? before.last : std::nullopt,
               appended ? before.last_id : std::string()};
    const auto fold_in = [&](std::vector<UserTurnRow> rows) {
      UserTurnRow last = rows.back();
      made.state = fold_(id, made.state, made.last ? &*made.last : nullptr, std::move(rows));
      made.last = std::move(last);
    };
    auto read = appended ? user_turn_rows_after(c, id, *before.last, before.last_id, fold_in)
                         : user_turn_rows_of(c, id, fold_in);
    if (!read) return failed(read.error());
    // A session without rows still has a state: that of no rows.
    if (!made.state) made.state = fold_(id, nullptr, nullptr, {});
    if (made.last) made.last_id = std::move(read->last_id);
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() >= kMaxEntries) entries_.clear();
      auto& e = entries_[id];
      // Counters only rise: a reader on an older snapshot keeps the newer entry.
      if (!e.state || e.at.version < now.version) e = made;
    }
    out.push_back(std::move(made.state));
    if (go_on && !go_on(out.back())) break;
  }
  if (auto e = run_statement(c, "COMMIT", kListUserTurns); !e) return failed(e.error());
  return out;
}

Result<std::optional<bool>> event_no_sync(const LedgerPool& pool, std::string_view event_id) {
  auto q = rows::query(pool, "read no_sync", "SELECT no_sync FROM events WHERE id = ?", event_id);
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>(q->st.column_int64(0) != 0);
}

}  // namespace dadid::daemon::store
