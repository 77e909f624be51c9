#include "daemon/http/extract_on_close.hpp"

#include "daemon/http/extractor_select.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

Result<void> extract_on_close(const AppState& state, const protocol::AgentSession& session) {
  if (!state.sessions_pool) return std::unexpected(DaemonError::database("agent session store unavailable"));
  if (!state.store_pool) return std::unexpected(DaemonError::database("draft store unavailable"));
  const store::DraftStore drafts(*state.store_pool);
  auto existing = drafts.get("draft_" + session.id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return {};
  auto events = store::AgentSessionStore(*state.sessions_pool).list_events(session.id);
  if (!events) return std::unexpected(events.error());
  auto extractor = active_extractor(state);
  if (!extractor) return std::unexpected(extractor.error());
  auto draft = (*extractor)->extract(session, *events, time::now_rfc3339_millis());
  if (!draft) return std::unexpected(draft.error());
  // A plain insert: a draft stored since the check above stays as it is.
  return drafts.insert(*draft);
}

}  // namespace dadid::daemon::http::handlers
