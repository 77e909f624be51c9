/*
 * Reads the events that precede an anchor in one workspace and repository, leaving raw_json as
 * stored. An anchor with an event id excludes that event and breaks ties by id; one without takes
 * everything up to its instant. The pool overload only borrows a connection and passes it on, so
 * both give the same rows.
 */
#include "daemon/store/prior_scope_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kContext = "list prior scope events";

}  // namespace

Result<std::vector<PriorScopeRow>> list_prior_scope_rows(Connection& conn, std::string_view workspace_root,
                                                         std::string_view repo, const PriorScopeAnchor& anchor,
                                                         std::int64_t limit) {
  const auto read = [](Statement& st) -> Result<std::vector<PriorScopeRow>> {
    std::vector<PriorScopeRow> out;
    DADID_TRY(rows::each_row(st, [&](const Statement& s) { out.push_back({s.column_text(0), s.column_text(1)}); }));
    return out;
  };
  if (anchor.event_id) {
    // julianday compares instants rather than text, and a time it cannot parse becomes NULL and
    // matches nothing. For anchor id "m", a row at the same instant with id "k" is kept and "p" is
    // not. The id != ? test matters when the anchor's time is later than the one stored for that
    // event.
    DADID_ASSIGN_OR_RETURN(
        auto st,
        conn.prepare("SELECT kind, raw_json FROM events WHERE workspace_root = ? AND repo = ? AND id != ? AND "
                     "(julianday(occurred_at) < julianday(?) OR (julianday(occurred_at) = julianday(?) AND id < ?)) "
                     "ORDER BY julianday(occurred_at) DESC, id DESC LIMIT ?",
                     std::string(kContext)));
    // The anchor's time is bound twice, for the earlier-than test and the tie test, and its id
    // twice as well.
    DADID_TRY(st.bind_all(workspace_root, repo, *anchor.event_id, anchor.occurred_at, anchor.occurred_at,
                          *anchor.event_id, limit));
    return read(st);
  }
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn.prepare("SELECT kind, raw_json FROM events WHERE workspace_root = ? AND repo = ? AND "
                   "julianday(occurred_at) <= julianday(?) ORDER BY julianday(occurred_at) DESC, id DESC LIMIT ?",
                   std::string(kContext)));
  DADID_TRY(st.bind_all(workspace_root, repo, anchor.occurred_at, limit));
  return read(st);
}

Result<std::vector<PriorScopeRow>> list_prior_scope_rows(const LedgerPool& pool, std::string_view workspace_root,
                                                         std::string_view repo, const PriorScopeAnchor& anchor,
                                                         std::int64_t limit) {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, kContext));
  return list_prior_scope_rows(conn.get(), workspace_root, repo, anchor, limit);
}

}  // namespace dadid::daemon::store
