/*
 * Loads the session's events, has the chosen extractor draft from them and stores the result,
 * stopping at the first failure. The draft lookup comes first, so a session delivered again costs
 * no second extraction.
 */
#include "daemon/http/extract_on_close.hpp"

#include "daemon/http/extractor_select.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

Result<void> extract_on_close(const AppState& state, const protocol::AgentSession& session) {
  const store::DraftStore drafts(state.ledger);
  // Session `s1` is looked up as `draft_s1`; a draft stored under another id would not be found.
  DADID_ASSIGN_OR_RETURN(const auto existing, drafts.get("draft_" + session.id));
  if (existing) return {};
  DADID_ASSIGN_OR_RETURN(const auto events, store::AgentSessionStore(state.ledger).list_events(session.id));
  DADID_ASSIGN_OR_RETURN(const auto extractor, active_extractor(state));
  DADID_ASSIGN_OR_RETURN(const auto draft, extractor->extract(session, events, time::now_rfc3339_millis()));
  // A plain insert: a draft stored since the check above stays as it is.
  return drafts.insert(draft);
}

}  // namespace dadid::daemon::http::handlers
