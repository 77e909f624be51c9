#include "daemon/store/decision_store.hpp"

#include <exception>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = ::dadid::json;

Result<bool> DecisionStore::insert_if_absent(const protocol::Decision& decision) const {
  std::string raw;
  try {
    raw = protocol::write_decision(decision);
  } catch (const std::exception& e) {
    return fail(db_error("serialize decision", e.what()));
  }
  constexpr std::string_view kContext = "insert_if_absent decision";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "INSERT OR IGNORE INTO decisions (id, status, kind, scope, session_id, superseded_by, created_at, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(decision.id, pj::to_wire(decision.status), pj::to_wire(decision.kind),
                            pj::to_wire(decision.scope), decision.session_id, decision.superseded_by,
                            decision.created_at, raw);
      !b) {
    return fail(b.error());
  }
  if (auto r = st->run(); !r) return fail(r.error());
  return (*conn)->changes() > 0;
}

}  // namespace dadid::daemon::store
