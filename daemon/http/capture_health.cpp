/*
 * Turns the ledger's capture rows into a JSON array with one object per reported agent, in the
 * order of the agent list and not of the rows. The handler wraps the ledger read and the writing
 * in one function and passes it to kept_answer, which can then answer without running it. A failed
 * read becomes a 500.
 */
#include "daemon/http/capture_health.hpp"

#include <algorithm>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/http/kept_answers.hpp"

namespace dadid::daemon::http::capture_health {

namespace pj = ::dadid::json;

namespace {

// Gives an explicit null for a missing value, so each object has the same keys.
nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json agent_health_json(const std::array<protocol::AgentKind, 3>& agents,
                                 const std::vector<store::AgentCaptureHealth>& health) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto agent : agents) {
    const auto row = std::find_if(health.begin(), health.end(),
                                  [&](const store::AgentCaptureHealth& h) { return h.agent == agent; });
    // Lives in the loop body because `h` may refer to it until the item is complete. With a row
    // for one agent only, the other two objects are written from this one.
    const store::AgentCaptureHealth empty{.agent = agent};
    const auto& h = row != health.end() ? *row : empty;
    nlohmann::json item = nlohmann::json::object();
    item["agent"] = pj::to_wire(agent);
    item["lastEventAt"] = optional_text(h.last_event_at);
    item["lastPromptAt"] = optional_text(h.last_prompt_at);
    item["lastPromptBranch"] = optional_text(h.last_prompt_branch);
    item["lastPromptRepo"] = optional_text(h.last_prompt_repo);
    item["lastPromptSessionId"] = optional_text(h.last_prompt_session_id);
    item["sessionCount"] = h.session_count;
    out.push_back(std::move(item));
  }
  return out;
}

Answer capture_health(const AppState& state, Request&) {
  // Captures `state` by reference, so it has to run before this handler returns and must not be
  // stored.
  const auto read = [&]() -> Answer {
    DADID_ASSIGN_OR_RETURN(const auto health,
                           or_text(store::AgentSessionStore(state.ledger).capture_health(), 500, "capture health: "));
    return Response::json(200, pj::write_value(agent_health_json(kReportedAgents, health)));
  };
  // The answer follows from the ledger alone; a client polls it.
  return kept_answer(state, "capture health", read);
}

}  // namespace dadid::daemon::http::capture_health
