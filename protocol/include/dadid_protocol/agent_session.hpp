#pragma once

#include "dadid_protocol/json/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::protocol {

// The coding agent that ran a session.
enum class AgentKind { kClaudeCode, kCodex, kOpencode, kHermes };
constexpr auto json_enum(AgentKind) { return json::enum_spec("AgentKind", "claude_code", "codex", "opencode", "hermes"); }

// How a session entered the ledger.
enum class SessionOrigin { kCapture, kImport };
constexpr auto json_enum(SessionOrigin) { return json::enum_spec("SessionOrigin", "capture", "import"); }

// Identifier keys of the agent-capture records share one cap and one text.
inline constexpr std::size_t kAgentCaptureIdCap = 512;
// "agent capture {key} exceeds 512-byte cap: {len} bytes", or nothing.
std::optional<std::string> check_capture_id(std::string_view key, const std::string& value);

// One working session of a coding agent. Timestamps and the redaction policy
// version are opaque text.
struct AgentSession {
  std::string id;
  AgentKind agent = AgentKind::kClaudeCode;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_path;
  std::optional<std::string> title;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string redaction_policy_version;
  SessionOrigin origin = SessionOrigin::kCapture;

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};
DADID_JSON_RECORD(AgentSession);

std::expected<AgentSession, json::DecodeError> read_agent_session(std::string_view text);
std::expected<AgentSession, json::DecodeError> read_agent_session_body(std::string_view body);
std::string write_agent_session(const AgentSession& session);
nlohmann::json to_value(const AgentSession& session);

}  // namespace dadid::protocol
