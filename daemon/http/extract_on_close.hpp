#pragma once

// Proposes the one memory draft of an ended session, inside the request that
// delivers it, so the draft exists when the request answers. A session that
// already has a draft (whatever its status) is left alone; replacing drafts
// is re-extraction's job.

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

Result<void> extract_on_close(const AppState& state, const protocol::AgentSession& session);

}  // namespace dadid::daemon::http::handlers
