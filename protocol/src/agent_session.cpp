#include "dadid_protocol/agent_session.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

std::optional<std::string> check_capture_id(std::string_view key, const std::string& value) {
  if (value.size() > kAgentCaptureIdCap) {
    return fmt::format("agent capture {} exceeds {}-byte cap: {} bytes", key, kAgentCaptureIdCap, value.size());
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> check_session(const AgentSession& s) {
  if (auto e = check_capture_id("id", s.id)) return e;
  if (s.repo && s.repo->size() > 512) {
    return fmt::format("agent session {} exceeds {}-byte cap: {} bytes", "repo", 512, s.repo->size());
  }
  if (s.branch && s.branch->size() > 512) {
    return fmt::format("agent session {} exceeds {}-byte cap: {} bytes", "branch", 512, s.branch->size());
  }
  if (s.worktree_path && s.worktree_path->size() > 2048) {
    return fmt::format("agent session worktreePath exceeds {}-byte cap: {} bytes", 2048, s.worktree_path->size());
  }
  if (s.title && s.title->size() > 512) {
    return fmt::format("agent session title exceeds {}-byte cap: {} bytes", 512, s.title->size());
  }
  return std::nullopt;
}

constexpr auto kAgentSession = json::record<AgentSession>(
    "AgentSession",
    json::required("id", &AgentSession::id),
    json::required("agent", &AgentSession::agent),
    json::optional("repo", &AgentSession::repo),
    json::optional("branch", &AgentSession::branch),
    json::optional("worktreePath", &AgentSession::worktree_path),
    json::optional("title", &AgentSession::title),
    json::required("startedAt", &AgentSession::started_at),
    json::optional("endedAt", &AgentSession::ended_at),
    json::required("redactionPolicyVersion", &AgentSession::redaction_policy_version),
    json::defaulted("origin", &AgentSession::origin))
    .check(&check_session);

}  // namespace

DADID_JSON_RECORD_IMPL(AgentSession, kAgentSession)

std::expected<AgentSession, json::DecodeError> read_agent_session(std::string_view text) {
  return json::read_text<AgentSession>(text);
}
std::expected<AgentSession, json::DecodeError> read_agent_session_body(std::string_view body) {
  return json::read_body<AgentSession>(body);
}
std::string write_agent_session(const AgentSession& session) { return json::write(session); }
nlohmann::json to_value(const AgentSession& session) { return json::to_value(session); }

}  // namespace dadid::protocol
