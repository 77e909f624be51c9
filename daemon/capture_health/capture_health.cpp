/*
 * Answers the health request with a JSON array in the order of the agent list. capture_health
 * passes a read callback to the kept answers, and that callback queries the ledger and has
 * agent_health_json shape the rows. Rows of agents outside the list are left out.
 */
#include "daemon/capture_health/capture_health.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"

namespace dadid::daemon::capture_health {

namespace {

// An absent value is written as null instead of being dropped, so each object has the same seven
// keys.
nlohmann::json capture_health_optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

WrittenJson agent_health_json(const std::array<protocol::AgentKind, 3>& agents,
                              const std::vector<store::AgentCaptureHealth>& health) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto agent : agents) {
    const auto row = std::find_if(health.begin(), health.end(),
                                  [&](const store::AgentCaptureHealth& h) { return h.agent == agent; });
    // Used when the agent has no row. It is declared outside the conditional so that the reference
    // h stays valid until the item is built.
    const store::AgentCaptureHealth empty{.agent = agent};
    const auto& h = row != health.end() ? *row : empty;
    nlohmann::json item = nlohmann::json::object();
    item["agent"] = json::to_wire(agent);
    item["lastEventAt"] = capture_health_optional_text(h.last_event_at);
    item["lastPromptAt"] = capture_health_optional_text(h.last_prompt_at);
    item["lastPromptBranch"] = capture_health_optional_text(h.last_prompt_branch);
    item["lastPromptRepo"] = capture_health_optional_text(h.last_prompt_repo);
    item["lastPromptSessionId"] = capture_health_optional_text(h.last_prompt_session_id);
    item["sessionCount"] = h.session_count;
    out.push_back(std::move(item));
  }
  return WrittenJson{json::write_value(out)};
}

Result<WrittenJson> capture_health(const Deps& deps, const net::server::Request&) {
  const auto read = [&]() -> Result<WrittenJson> {
    auto health = store::AgentSessionStore(deps.ledger).capture_health();
    // A failed read returns an error, not an array of zeros, so a client can tell a broken ledger
    // from silent agents.
    if (!health) return fail(DaemonError::database("capture health: " + health.error().display()));
    return agent_health_json(kReportedAgents, *health);
  };
  return deps.kept->get("capture health", read);
}

}  // namespace dadid::daemon::capture_health
