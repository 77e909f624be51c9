#pragma once

// Whether capture receives anything, per coding agent: sessions, the newest
// event and the newest prompt. A fixed list of agents is reported so that a
// silent one still shows up. The answer is kept between writes to the
// ledger, which a client polls.
//
// [{"agent","lastEventAt","lastPromptAt","lastPromptBranch","lastPromptRepo",
// "lastPromptSessionId","sessionCount"}...], keys in byte order. Failures
// are DaemonErrors whose payload is the whole message.

#include <array>
#include <memory>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::capture_health {

inline constexpr std::array<protocol::AgentKind, 3> kReportedAgents{
    protocol::AgentKind::kClaudeCode, protocol::AgentKind::kCodex, protocol::AgentKind::kOpencode};

struct Deps {
  store::LedgerPool ledger;
  // Answers kept until the ledger's data version moves.
  std::shared_ptr<store::KeptRead<WrittenJson>> kept;
};

// One object per reported agent, from the first health row of that agent;
// an agent without a row has zero sessions and nulls.
WrittenJson agent_health_json(const std::array<protocol::AgentKind, 3>& agents,
                              const std::vector<store::AgentCaptureHealth>& health);

Result<WrittenJson> capture_health(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::capture_health
