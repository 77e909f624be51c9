/*
 * Reads the ledger's identity from the single row with id 1. Failures to borrow a connection and a
 * missing row are both reported under the same step name.
 */
#include "daemon/store/store_identity.hpp"

namespace dadid::daemon::store {

Result<std::string> store_identity(const LedgerPool& pool) {
  constexpr std::string_view kContext = "select store_identity";
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(kContext, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(auto st,
                         (*conn)->prepare("SELECT store_id FROM store_identity WHERE id = 1", std::string(kContext)));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A step without a row is not a database error in itself, so it is turned into one here.
  if (!row) return fail(db_error(kContext, "no rows returned by a query that expected to return at least one row"));
  return st.column_text(0);
}

}  // namespace dadid::daemon::store
