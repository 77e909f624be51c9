/*
 * Stores captured agent sessions and their events in SQLite and answers queries over them. A row
 * holds the full record as JSON beside the columns that queries filter, join and sort by, and
 * reads of whole records decode that JSON. A typical method takes a pooled connection, prepares
 * and binds one statement, collects the rows and then decodes them, while the `for_each` methods
 * hand events over during the read. Session and event lists sort by instant and then id, which
 * fixes the order of equal instants. Deletion instead runs on a connection passed in by the
 * caller, who owns the transaction.
 */
#include "daemon/store/session_store.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

// Prompt queries write the kind out: SQLite uses the partial prompt index
// only for the literal term.
constexpr std::string_view kLastPromptSql =
    "SELECT agent, observed_at, session_id, repo, branch FROM ( SELECT s.agent AS agent, e.observed_at AS "
    "observed_at, s.id AS session_id, s.repo AS repo, s.branch AS branch, ROW_NUMBER() OVER ( PARTITION BY s.agent "
    "ORDER BY e.observed_at DESC, e.id DESC ) AS rn FROM agent_session_events e JOIN agent_sessions s ON s.id = "
    "e.session_id WHERE e.kind = 'task_prompt' ) WHERE rn = 1";

// Written as a ready SQL list because `behaviour_before` formats it straight into its statement.
// Prompts are not among these kinds.
constexpr std::string_view kPriorBehaviourKinds = "('tool_call', 'user_decision', 'command_result', 'test_result')";

// The raw rows of the last-prompt query, decoded only once every query of
// the caller has run.
struct LastPromptRow {
  std::string agent;
  std::string observed_at;
  std::string session_id;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
};

// Gives one row for each agent that has a prompt: the window function numbers an agent's prompts
// from the newest down and the outer query keeps number 1. The outer query has no ORDER BY, so
// callers cannot rely on the order of agents.
Result<std::vector<LastPromptRow>> query_last_prompts(Connection& conn) {
  auto st = conn.prepare(kLastPromptSql, "query last prompt");
  if (!st) return fail(st.error());
  std::vector<LastPromptRow> out;
  auto r = rows::each_row(*st, [&](const Statement& s) {
    // The column numbers follow the SELECT list of `kLastPromptSql`. Repo and branch can be NULL
    // and then stay empty, which is different from an empty text.
    out.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3),
                   s.column_optional_text(4)});
  });
  if (!r) return fail(r.error());
  return out;
}

// Takes the rows by value so that their strings can be moved into the result. One unknown agent
// token fails the whole list.
Result<std::vector<LastPrompt>> decode_last_prompts(std::vector<LastPromptRow> raw) {
  std::vector<LastPrompt> out;
  out.reserve(raw.size());
  for (auto& row : raw) {
    auto agent = agent_from_token(row.agent);
    if (!agent) return fail(agent.error());
    out.push_back({*agent, std::move(row.observed_at), std::move(row.session_id), std::move(row.repo),
                   std::move(row.branch)});
  }
  return out;
}

// Shared with `RecentSessionIds::list`, which decodes sessions by itself, so that both report a
// bad row under the same name.
constexpr std::string_view kDecodeSession = "deserialize agent session";

Result<std::vector<protocol::AgentSession>> decode_sessions(const std::vector<std::string>& stored) {
  return rows::decode_all<protocol::AgentSession>(stored, kDecodeSession,
                                                  [](const std::string& t) { return protocol::read_agent_session(t); });
}

// Expects a bound statement that selects `raw_json` as its one column. The texts are collected
// before the first is decoded, so a bad session is reported after the read has ended.
Result<std::vector<protocol::AgentSession>> read_sessions(Statement& st) {
  auto stored = rows::texts(st);
  if (!stored) return fail(stored.error());
  return decode_sessions(*stored);
}

Result<std::vector<protocol::AgentSessionEvent>> read_events(Statement& st) {
  auto stored = rows::texts(st);
  if (!stored) return fail(stored.error());
  return rows::decode_all<protocol::AgentSessionEvent>(
      *stored, "deserialize agent event", [](const std::string& t) { return protocol::read_agent_session_event(t); });
}

// Both writes differ only in their statement and its name.
Result<void> insert_event(const LedgerPool& pool, const protocol::AgentSessionEvent& event, std::string_view sql,
                          std::string_view context) {
  // The event is encoded before a connection is taken, so the pool is not kept waiting for that
  // work. Kind and authorship are copied out of the event into columns so that queries can use
  // them without opening the JSON.
  const std::string json = protocol::write_agent_session_event(event);
  const std::string kind = enum_token(event.kind);
  std::optional<std::string> authorship;
  // An event without authorship stores NULL in the column, and `recent_prompts` later reads that
  // as unknown.
  if (event.authorship) authorship = enum_token(event.authorship->authorship);
  auto conn = rows::acquire(pool, context);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(sql, std::string(context));
  if (!st) return fail(st.error());
  // A statement passed in as `sql` must take its six parameters in this order: id, session id,
  // kind, instant, JSON, authorship.
  if (auto b = st->bind_all(event.id, event.session_id, kind, event.observed_at, json, authorship); !b)
    return fail(b.error());
  return st->run();
}

}  // namespace

// A missing token and one this build does not know both give kUnspecified. Unlike an agent token,
// a strange basis does not fail the read.
protocol::AuthorshipBasis basis_from_token(const std::optional<std::string>& token) {
  if (!token) return protocol::AuthorshipBasis::kUnspecified;
  return pj::from_wire<protocol::AuthorshipBasis>(*token).value_or(protocol::AuthorshipBasis::kUnspecified);
}

// Turns the bare token into a JSON string so that the ordinary JSON enum reader can check it: abc
// is read as "abc" with its quotes. The quoting also escapes special characters, and the error
// message shows the token in that form.
Result<protocol::AgentKind> agent_from_token(std::string_view token) {
  std::string quoted;
  pj::append_string(quoted, token);
  auto agent = pj::read_text<protocol::AgentKind>(quoted);
  if (!agent) return fail(DaemonError::database(fmt::format("unknown agent token {}: {}", quoted, agent.error().text())));
  return *agent;
}

Result<void> AgentSessionStore::upsert_session(const protocol::AgentSession& session) const {
  const std::string json = protocol::write_agent_session(session);
  const std::string agent = enum_token(session.agent);
  auto conn = rows::acquire(pool_, "upsert agent session");
  if (!conn) return fail(conn.error());
  // On a conflict the `started_at` column keeps its first value, and json_set writes that value
  // into the new JSON so that the two agree. If a session stored with 10:00 comes again with
  // 10:05, both still say 10:00. The other listed columns take the new values, even NULL for
  // `ended_at`. `repository_id` is not mentioned, so an existing repository link survives the
  // update.
  auto st = (*conn)->prepare(
      "INSERT INTO agent_sessions (id, agent, repo, branch, started_at, ended_at, redaction_policy_version, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET agent = excluded.agent, repo = excluded.repo, "
      "branch = excluded.branch, ended_at = excluded.ended_at, redaction_policy_version = "
      "excluded.redaction_policy_version, raw_json = json_set(excluded.raw_json, '$.startedAt', "
      "agent_sessions.started_at)",
      "upsert agent session");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(session.id, agent, session.repo, session.branch, session.started_at, session.ended_at,
                            session.redaction_policy_version, json);
      !b)
    return fail(b.error());
  return st->run();
}

Result<std::optional<protocol::AgentSession>> AgentSessionStore::get_session(std::string_view session_id) const {
  auto conn = rows::acquire(pool_, "select agent session");
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT raw_json FROM agent_sessions WHERE id = ?", "select agent session");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, session_id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // An unknown id is an ordinary answer, an empty optional, and not an error. Callers must check
  // both the result and the optional in it.
  if (!*row) return std::optional<protocol::AgentSession>{};
  auto session = protocol::read_agent_session(st->column_text(0));
  if (!session) return fail(db_error("deserialize agent session", session.error().text()));
  return std::optional<protocol::AgentSession>(std::move(*session));
}

namespace {

// The stored JSON of the `limit` newest sessions, newest first.
Result<std::vector<std::string>> recent_session_texts(const LedgerPool& pool, std::int64_t limit) {
  // Returns the JSON undecoded because the two callers differ: one needs whole sessions, the other
  // just ids and can skip decoding texts it already knows.
  constexpr std::string_view kContext = "list recent agent sessions";
  auto conn = rows::acquire(pool, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT raw_json FROM agent_sessions ORDER BY started_at DESC, id DESC LIMIT ?",
                             std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, limit); !b) return fail(b.error());
  return rows::texts(*st);
}

}  // namespace

Result<std::vector<protocol::AgentSession>> AgentSessionStore::list_recent_sessions(std::int64_t limit) const {
  auto stored = recent_session_texts(pool_, limit);
  if (!stored) return fail(stored.error());
  return decode_sessions(*stored);
}

// Remembers which id each stored JSON text decoded to. The full text is the key, so a session that
// changed no longer matches and is decoded again; nothing has to invalidate the memory when a
// session is written.
Result<std::vector<std::string>> RecentSessionIds::list(const LedgerPool& pool, std::int64_t limit) {
  auto stored = recent_session_texts(pool, limit);
  if (!stored) return fail(stored.error());
  std::shared_ptr<const Decoded> known;
  {
    // The lock covers just the copy of the pointer. The map behind it is const and is replaced as
    // a whole, so lookups need no lock, and `known` keeps it alive if another call swaps in a new
    // one meanwhile.
    std::lock_guard lock(mutex_);
    known = decoded_;
  }
  const Decoded none;
  const Decoded& seen = known ? *known : none;
  std::vector<std::string> ids;
  ids.reserve(stored->size());
  // Seeing every text before is not enough to keep the map; its size must match too. If the map
  // holds three texts and two rows remain, both are found, but 2 is not 3, so a new map is built
  // and the third text is dropped.
  bool all_seen = true;
  for (const auto& text : *stored) {
    if (const auto k = seen.find(text); k != seen.end()) {
      ids.push_back(k->second);
    } else {
      auto session = protocol::read_agent_session(text);
      // Leaving here on a bad row keeps the remembered map as it was, since it is replaced only
      // after the loop has ended.
      if (!session) return fail(db_error(kDecodeSession, session.error().text()));
      ids.push_back(std::move(session->id));
      all_seen = false;
    }
  }
  // The same rows as last time (the usual case, on every prompt) keep the
  // map: building a new one per call cost every prompt as many allocations,
  // and freeing the old one waited on the malloc arena of whichever thread
  // had built it.
  if (all_seen && seen.size() == stored->size()) return ids;
  // The new map holds just the current rows, so its size is bounded by what the query returned.
  // `ids[i]` belongs to text i because the loop above adds exactly one id per text. The texts are
  // moved out here, so they must not be used afterwards.
  auto now = std::make_shared<Decoded>();
  for (std::size_t i = 0; i < stored->size(); ++i) now->emplace(std::move((*stored)[i]), ids[i]);
  // When two calls race, the later one to get here wins. Either map gives correct ids, as an entry
  // depends on its text alone; the loser's work may just have to be decoded again.
  std::lock_guard lock(mutex_);
  decoded_ = std::move(now);
  return ids;
}

// A session qualifies if it started at or after the instant, has not ended, or ended at or after
// it. For 12:00, one that ran from 09:00 to 12:30 is listed and one that ended at 11:00 is not.
// SQLite compares the instants as text, so `instant` must have the same format as the stored ones.
Result<std::vector<protocol::AgentSession>> AgentSessionStore::list_sessions_active_since(
    std::string_view instant) const {
  constexpr std::string_view kContext = "list active agent sessions";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT raw_json FROM agent_sessions WHERE started_at >= ?1 OR ended_at IS NULL OR ended_at >= ?1 ORDER BY "
      "started_at DESC, id DESC",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, instant); !b) return fail(b.error());
  return read_sessions(*st);
}

Result<std::vector<protocol::AgentSession>> AgentSessionStore::list_sessions_for_worktree(
    std::string_view worktree_path, std::int64_t limit) const {
  constexpr std::string_view kContext = "list sessions for worktree";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  // Trailing slashes are cut from both sides, so /w/app/ and /w/app match each other, while
  // /w/app/sub matches neither. A session without a path yields NULL and is left out.
  auto st = (*conn)->prepare(
      "SELECT raw_json FROM agent_sessions WHERE rtrim(json_extract(raw_json, '$.worktreePath'), '/') = rtrim(?, "
      "'/') ORDER BY started_at DESC, id DESC LIMIT ?",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(worktree_path, limit); !b) return fail(b.error());
  return read_sessions(*st);
}

// Finds sessions in two steps: SQLite keeps paths that contain `needle`, then `keep` decides on
// each of those. The needle must therefore occur in all paths `keep` would accept, letter case
// included, or those rows never reach it.
Result<std::vector<protocol::AgentSession>> AgentSessionStore::list_sessions_by_worktree(
    std::string_view needle, std::int64_t limit, const std::function<bool(std::string_view)>& keep) const {
  constexpr std::string_view kContext = "list sessions for worktree";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT worktree, raw_json FROM (SELECT json_extract(raw_json, '$.worktreePath') AS worktree, raw_json, "
      "started_at, id FROM agent_sessions) WHERE instr(worktree, ?) > 0 ORDER BY started_at DESC, id DESC",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, needle); !b) return fail(b.error());
  std::vector<std::string> stored;
  // The limit counts accepted rows, which is why it is not in the SQL: with limit 2 and answers
  // no, yes, yes, three rows are read. `std::cmp_less` compares the signed limit correctly, so a
  // negative one reads nothing instead of turning into a huge unsigned number.
  while (std::cmp_less(stored.size(), limit)) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (keep(st->column_text(0))) stored.push_back(st->column_text(1));
  }
  return decode_sessions(stored);
}

// An event whose id is already stored is left untouched and the call still succeeds, so an import
// can be repeated. Success therefore does not tell whether a row was added.
Result<void> AgentSessionStore::import_event(const protocol::AgentSessionEvent& event) const {
  return insert_event(pool_, event,
                      "INSERT OR IGNORE INTO agent_session_events (id, session_id, kind, observed_at, raw_json, "
                      "authorship) VALUES (?, ?, ?, ?, ?, ?)",
                      "import agent event");
}

// This order, oldest first with ties broken by id, is the one `event_at` counts positions in; the
// two must stay the same.
Result<std::vector<protocol::AgentSessionEvent>> AgentSessionStore::list_events(std::string_view session_id) const {
  constexpr std::string_view kContext = "list agent events";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT raw_json FROM agent_session_events WHERE session_id = ? ORDER BY observed_at ASC, id ASC",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, session_id); !b) return fail(b.error());
  return read_events(*st);
}

// The connection stays in use while `each` runs, so a slow callback holds it for longer. A session
// without events never calls it. An error can arrive after some events were already handed over,
// so the caller must not take those as the complete list.
Result<void> AgentSessionStore::for_each_event(
    std::string_view session_id,
    const std::function<void(std::int64_t count, protocol::AgentSessionEvent&&)>& each) const {
  constexpr std::string_view kContext = "list agent events";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  // The count is a constant subquery: SQLite works it out once, on the
  // statement's own snapshot.
  auto st = (*conn)->prepare(
      "SELECT raw_json, (SELECT COUNT(*) FROM agent_session_events WHERE session_id = ?1) FROM agent_session_events "
      "WHERE session_id = ?1 ORDER BY observed_at ASC, id ASC",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, session_id); !b) return fail(b.error());
  return rows::each_decoded(*st, "deserialize agent event", protocol::read_agent_session_event,
                            [&](const Statement& row, protocol::AgentSessionEvent&& event) {
                              // Column 1 is the session's total number of events and is the same
                              // on each row. It is not a running index.
                              each(row.column_int64(1), std::move(event));
                            });
}

// `position` starts at 0 for the oldest event, so the event numbered 3 in a 1-based count is at
// position 2. A position past the end gives an empty optional.
Result<std::optional<protocol::AgentSessionEvent>> AgentSessionStore::event_at(std::string_view session_id,
                                                                               std::int64_t position) const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "list agent events",
                                             "SELECT raw_json FROM agent_session_events WHERE session_id = ? ORDER BY "
                                             "observed_at ASC, id ASC LIMIT 1 OFFSET ?",
                                             session_id, position));
  DADID_ASSIGN_OR_RETURN(auto events, read_events(q.st));
  if (events.empty()) return std::optional<protocol::AgentSessionEvent>();
  return std::optional<protocol::AgentSessionEvent>(std::move(events.front()));
}

namespace {

constexpr std::string_view kEventsOfSessions = "list events for sessions";

// Prepares one statement for the events of several sessions, merged into a single time order and
// not grouped by session. The statement works on `conn`, so callers keep the connection alive
// until they have finished reading.
Result<Statement> events_of_sessions(Connection& conn, const std::vector<std::string>& session_ids) {
  const std::string sql = "SELECT raw_json FROM agent_session_events WHERE session_id IN (" +
                          rows::placeholders(session_ids.size(), ", ") + ") ORDER BY observed_at ASC, id ASC";
  auto st = conn.prepare(sql, std::string(kEventsOfSessions));
  if (!st) return fail(st.error());
  // SQLite numbers parameters from 1, hence `i + 1`. The ids are bound, and only the number of
  // placeholders shapes the SQL text.
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i + 1), session_ids[i]); !b) return fail(b.error());
  }
  return st;
}

}  // namespace

namespace {

// Each session's mark, one row a session with events: its rewrites counter
// and the count the triggers keep, read in one statement so that both come
// from one snapshot. A session with no events has no row: its fold is
// empty whatever its counter says, so 0 and 0 mark it.
constexpr std::string_view kSessionEventMarksSql =
    "SELECT c.session_id, IFNULL((SELECT v.rewrites FROM agent_session_event_versions v WHERE v.session_id = "
    "c.session_id), 0), c.events FROM agent_session_event_counts c WHERE c.events > 0";

// Columns 1 and 2 are the rewrites counter and the event count in `kSessionEventMarksSql`;
// changing that SELECT list means changing this too.
SessionEventsMark session_mark_of(const Statement& row) {
  return SessionEventsMark{row.column_int64(1), row.column_int64(2)};
}

}  // namespace

// Gives one mark for each requested id, at the same index as the id. Sessions for which no row
// comes back keep the default mark they were created with.
Result<std::vector<SessionEventsMark>> AgentSessionStore::event_marks(
    const std::vector<std::string>& session_ids) const {
  constexpr std::string_view kContext = "read session event marks";
  std::vector<SessionEventsMark> out(session_ids.size());
  if (session_ids.empty()) return out;
  // Maps an id to all its places in the request, because SQL returns one row even for an id asked
  // twice. For a, b, a the entry of a is 0 and 2, and its row fills both. The keys are views into
  // `session_ids`, which outlives the map.
  std::unordered_map<std::string_view, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < session_ids.size(); ++i) at[session_ids[i]].push_back(i);
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The shared SQL ends inside its WHERE clause, so further conditions can be appended with AND.
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare(std::string(kSessionEventMarksSql) + " AND c.session_id IN (" +
                                 rows::placeholders(session_ids.size(), ", ") + ")",
                             std::string(kContext)));
  for (std::size_t i = 0; i < session_ids.size(); ++i) DADID_TRY(st.bind(static_cast<int>(i + 1), session_ids[i]));
  DADID_TRY(rows::each_row(st, [&](const Statement& row) {
    const auto found = at.find(row.column_text(0));
    if (found == at.end()) return;
    for (const auto i : found->second) out[i] = session_mark_of(row);
  }));
  return out;
}

// Covers the sessions with ids up to and including `last_session`, or all of them when none is
// given. A session missing from the map either has no events or sorts after that id, so the caller
// needs the bound to tell these apart.
Result<std::map<std::string, SessionEventsMark, std::less<>>> AgentSessionStore::event_marks_through(
    const std::optional<std::string>& last_session) const {
  constexpr std::string_view kContext = "reveal event marks";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare(std::string(kSessionEventMarksSql) + (last_session ? " AND c.session_id <= ?" : ""),
                             std::string(kContext)));
  if (last_session) DADID_TRY(st.bind(1, *last_session));
  std::map<std::string, SessionEventsMark, std::less<>> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& row) { out.emplace(row.column_text(0), session_mark_of(row)); }));
  return out;
}

Result<std::vector<protocol::AgentSessionEvent>> AgentSessionStore::list_events_for_sessions(
    const std::vector<std::string>& session_ids) const {
  // With no ids there is nothing to find, so no connection is taken.
  if (session_ids.empty()) return std::vector<protocol::AgentSessionEvent>{};
  auto conn = rows::acquire(pool_, kEventsOfSessions);
  if (!conn) return fail(conn.error());
  DADID_ASSIGN_OR_RETURN(auto st, events_of_sessions(conn->get(), session_ids));
  return read_events(st);
}

// Hands over the same events in the same order as `list_events_for_sessions`, but during the read
// instead of as a finished list. The connection is held until the last callback returns, and
// events may already have been delivered when an error comes back.
Result<void> AgentSessionStore::for_each_event_of_sessions(
    const std::vector<std::string>& session_ids,
    const std::function<void(protocol::AgentSessionEvent&&)>& each) const {
  if (session_ids.empty()) return {};
  auto conn = rows::acquire(pool_, kEventsOfSessions);
  if (!conn) return fail(conn.error());
  DADID_ASSIGN_OR_RETURN(auto st, events_of_sessions(conn->get(), session_ids));
  return rows::each_decoded(st, "deserialize agent event", protocol::read_agent_session_event,
                            [&](const Statement&, protocol::AgentSessionEvent&& event) { each(std::move(event)); });
}

// Returns the newest `limit` behaviour events of all other sessions, oldest first. The named
// session is excluded by its id alone; no instant bounds the result, so events later than that
// session's can appear.
Result<std::vector<protocol::AgentSessionEvent>> AgentSessionStore::behaviour_before(
    std::string_view excluded_session_id, std::int64_t limit) const {
  constexpr std::string_view kContext = "list prior behaviour events";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  // Two sorts are needed: the inner one picks the newest rows, the outer one turns them round.
  // With events at 1, 2 and 3 and limit 2, the inner query takes 3 and 2 and the outer one returns
  // 2, 3.
  auto st = (*conn)->prepare(
      fmt::format("SELECT raw_json FROM ( SELECT raw_json, observed_at, id FROM agent_session_events WHERE kind IN {} "
                  "AND session_id != ? ORDER BY observed_at DESC, id DESC LIMIT ? ) ORDER BY observed_at ASC, id ASC",
                  kPriorBehaviourKinds),
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(excluded_session_id, limit); !b) return fail(b.error());
  return read_events(*st);
}

// Returns a checkout's sessions and their events, both oldest first. `limit` counts sessions, not
// events, and the events of the chosen sessions are all read.
Result<WorktreeCorrelation> AgentSessionStore::correlate_worktree(std::string_view worktree_path,
                                                                  std::int64_t limit) const {
  auto sessions = list_sessions_for_worktree(worktree_path, limit);
  if (!sessions) return fail(sessions.error());
  // The list arrives newest first, which makes the limit keep the latest sessions. It is turned
  // round only now, after that choice; sorting the other way in the query would keep the oldest
  // ones instead.
  std::stable_sort(sessions->begin(), sessions->end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(sessions->size());
  for (const auto& s : *sessions) ids.push_back(s.id);
  auto events = list_events_for_sessions(ids);
  if (!events) return fail(events.error());
  return WorktreeCorrelation{std::move(*sessions), std::move(*events)};
}

Result<std::vector<CapturedPrompt>> AgentSessionStore::recent_prompts(std::int64_t limit) const {
  constexpr std::string_view kContext = "query recent prompts";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  // Authorship comes from its column, but its basis has no column and is taken from the JSON,
  // where a missing value gives NULL.
  auto st = (*conn)->prepare(
      "SELECT e.id, e.session_id, e.observed_at, s.agent, s.repo, s.branch, json_extract(e.raw_json, '$.summary'), "
      "e.authorship, json_extract(e.raw_json, '$.authorship.basis') FROM agent_session_events e JOIN agent_sessions "
      "s ON s.id = e.session_id WHERE e.kind = 'task_prompt' ORDER BY e.observed_at DESC, e.id DESC LIMIT ?",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, limit); !b) return fail(b.error());
  // Holds the enum tokens as text until the rows have been read. The row callback returns nothing,
  // so a bad token could not end the call from there; the loop below can return the error
  // directly.
  struct Raw {
    CapturedPrompt prompt;
    std::string agent;
    std::optional<std::string> authorship;
    std::optional<std::string> basis;
  };
  std::vector<Raw> raw;
  auto r = rows::each_row(*st, [&](const Statement& s) {
    Raw row;
    row.prompt.event_id = s.column_text(0);
    row.prompt.session_id = s.column_text(1);
    row.prompt.observed_at = s.column_text(2);
    row.agent = s.column_text(3);
    row.prompt.repo = s.column_optional_text(4);
    row.prompt.branch = s.column_optional_text(5);
    row.prompt.summary = s.column_optional_text(6);
    row.authorship = s.column_optional_text(7);
    row.basis = s.column_optional_text(8);
    raw.push_back(std::move(row));
  });
  if (!r) return fail(r.error());
  std::vector<CapturedPrompt> out;
  out.reserve(raw.size());
  for (auto& row : raw) {
    // An unknown agent fails the whole call, whereas a strange authorship or basis further down
    // falls back to a neutral value.
    auto agent = agent_from_token(row.agent);
    if (!agent) return fail(agent.error());
    row.prompt.agent = *agent;
    // Never read a missing or strange authorship as human.
    row.prompt.authorship = row.authorship ? pj::from_wire<protocol::Authorship>(*row.authorship)
                                                 .value_or(protocol::Authorship::kUnknown)
                                           : protocol::Authorship::kUnknown;
    row.prompt.authorship_basis = basis_from_token(row.basis);
    out.push_back(std::move(row.prompt));
  }
  return out;
}

// Runs on the caller's connection and neither begins nor commits, so the caller's transaction
// decides whether both deletes take effect together. Events go first, so that none is left
// pointing at a deleted session in between. An unknown id succeeds with zero counts.
Result<SessionDeletion> AgentSessionStore::delete_session_in_tx(Connection& tx, std::string_view session_id) {
  SessionDeletion out;
  {
    auto st = tx.prepare("DELETE FROM agent_session_events WHERE session_id = ?", "delete agent events");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, session_id); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    // The count describes the latest statement, so it has to be taken before the second DELETE
    // runs.
    out.events = tx.changes();
  }
  auto st = tx.prepare("DELETE FROM agent_sessions WHERE id = ?", "delete agent session");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, session_id); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  out.sessions = tx.changes();
  return out;
}

Result<std::vector<LastPrompt>> AgentSessionStore::last_prompt_per_agent() const {
  auto conn = rows::acquire(pool_, "query last prompt");
  if (!conn) return fail(conn.error());
  auto raw = query_last_prompts(**conn);
  if (!raw) return fail(raw.error());
  return decode_last_prompts(std::move(*raw));
}

// Sums up sessions, latest activity and latest prompt per agent. SQL gives one row per session and
// the grouping by agent happens here, because the prompt's session, repo and branch must come from
// the same row as the winning prompt.
Result<std::vector<AgentCaptureHealth>> AgentSessionStore::capture_health() const {
  auto conn = rows::acquire(pool_, "query capture health");
  if (!conn) return fail(conn.error());
  // One row per session, its newest event and newest prompt each found at
  // the end of the session's range of the order index, so the cost follows
  // the sessions, not every event ever stored. A session without events
  // counts from its start.
  struct Aggregate {
    std::int64_t sessions = 0;
    // `prompt_at` tells whether the agent has a prompt at all; the other prompt fields mean
    // something only when it is set. `prompt_id` serves to break ties and is not part of the
    // result.
    std::optional<std::string> last_event_at;
    std::optional<std::string> prompt_at;
    std::string prompt_id;
    std::string prompt_session;
    std::optional<std::string> prompt_repo;
    std::optional<std::string> prompt_branch;
  };
  std::map<std::string, Aggregate> by_agent;  // byte order, as SQLite orders text
  {
    // The LEFT JOIN keeps sessions without a prompt, with NULL in the two prompt columns. An inner
    // join would drop them from the session count and from the latest activity.
    auto st = (*conn)->prepare(
        "SELECT s.agent, s.id, s.repo, s.branch, COALESCE((SELECT e.observed_at FROM agent_session_events e WHERE "
        "e.session_id = s.id ORDER BY e.observed_at DESC LIMIT 1), s.started_at), p.observed_at, p.id FROM "
        "agent_sessions s LEFT JOIN agent_session_events p ON p.id = (SELECT e.id FROM agent_session_events e WHERE "
        "e.session_id = s.id AND e.kind = 'task_prompt' ORDER BY e.observed_at DESC, e.id DESC LIMIT 1)",
        "query capture health");
    if (!st) return fail(st.error());
    auto r = rows::each_row(*st, [&](const Statement& s) {
      auto& a = by_agent[s.column_text(0)];
      ++a.sessions;
      auto last_event = s.column_optional_text(4);
      // Instants are compared as text, which follows time as long as they are all stored in one
      // format.
      if (last_event && (!a.last_event_at || *a.last_event_at < *last_event)) a.last_event_at = std::move(last_event);
      auto prompt_at = s.column_optional_text(5);
      // A session without a prompt has already added to the count and the latest activity above,
      // so it can stop here.
      if (!prompt_at) return;
      std::string prompt_id = s.column_text(6);
      // The newest prompt of the agent; equal instants go to the greater id.
      if (a.prompt_at && std::tie(*a.prompt_at, a.prompt_id) >= std::tie(*prompt_at, prompt_id)) return;
      a.prompt_at = std::move(prompt_at);
      a.prompt_id = std::move(prompt_id);
      // These are replaced together with the prompt, even by an empty repo or branch. Keeping an
      // older value would pair the new prompt with another session's repository.
      a.prompt_session = s.column_text(1);
      a.prompt_repo = s.column_optional_text(2);
      a.prompt_branch = s.column_optional_text(3);
    });
    if (!r) return fail(r.error());
  }

  std::vector<AgentCaptureHealth> out;
  out.reserve(by_agent.size());
  // The map's order carries over, so the result is sorted by the agent's stored token. One unknown
  // token fails the whole report.
  for (auto& [token, a] : by_agent) {
    auto agent = agent_from_token(token);
    if (!agent) return fail(agent.error());
    AgentCaptureHealth h;
    h.agent = *agent;
    h.session_count = static_cast<std::uint64_t>(a.sessions);
    h.last_event_at = std::move(a.last_event_at);
    if (a.prompt_at) {
      h.last_prompt_at = std::move(a.prompt_at);
      h.last_prompt_session_id = std::move(a.prompt_session);
      h.last_prompt_repo = std::move(a.prompt_repo);
      h.last_prompt_branch = std::move(a.prompt_branch);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Maps session ids to their repository and its display label. The inner join leaves out sessions
// that have no link or whose repository row is absent, so callers must treat a missing key as "no
// repository". An id given twice still yields one entry.
Result<std::map<std::string, SessionRepositoryRef>> AgentSessionStore::repository_refs_for_sessions(
    const std::vector<std::string>& session_ids) const {
  std::map<std::string, SessionRepositoryRef> out;
  if (session_ids.empty()) return out;
  constexpr std::string_view kContext = "list session repositories";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  const std::string sql =
      "SELECT s.id, s.repository_id, r.display_label FROM agent_sessions s JOIN repositories r ON r.repository_id = "
      "s.repository_id WHERE s.id IN (" +
      rows::placeholders(session_ids.size(), ",") + ")";
  auto st = (*conn)->prepare(sql, std::string(kContext));
  if (!st) return fail(st.error());
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i + 1), session_ids[i]); !b) return fail(b.error());
  }
  auto r = rows::each_row(*st, [&](const Statement& s) {
    out[s.column_text(0)] = SessionRepositoryRef{s.column_text(1), s.column_text(2)};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace dadid::daemon::store
