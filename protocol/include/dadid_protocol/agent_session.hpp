#pragma once

#include "dadid_protocol/authorship.hpp"
#include "dadid_json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long a stored artifact lives.
enum class RetentionClass { kRawShort, kRedactedLong };
constexpr auto json_enum(RetentionClass) { return json::enum_spec("RetentionClass", "raw_short", "redacted_long"); }

// Pointer to one stored raw artifact of a session (never its bytes).
struct SessionArtifactRef {
  std::string id;
  std::string session_id;
  RetentionClass retention_class = RetentionClass::kRawShort;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::string redaction_policy_version;
  std::string content_digest;  // 64 hex digits, kept in the case received
  bool deleted = false;

  friend bool operator==(const SessionArtifactRef&, const SessionArtifactRef&) = default;
};
DADID_JSON_RECORD(SessionArtifactRef);

std::expected<SessionArtifactRef, json::DecodeError> read_session_artifact_ref(std::string_view text);
std::expected<SessionArtifactRef, json::DecodeError> read_session_artifact_ref_body(std::string_view body);
std::string write_session_artifact_ref(const SessionArtifactRef& ref);
nlohmann::json to_value(const SessionArtifactRef& ref);

// What kind of step a session event is.
enum class AgentSessionEventKind {
  kTaskPrompt,
  kPlan,
  kAssistantMessage,
  kToolCall,
  kCommandResult,
  kTestResult,
  kFileTouch,
  kUserDecision,
  kStop,
};
constexpr auto json_enum(AgentSessionEventKind) {
  return json::enum_spec("AgentSessionEventKind", "task_prompt", "plan", "assistant_message", "tool_call",
                         "command_result", "test_result", "file_touch", "user_decision", "stop");
}
// "TaskPrompt", "Plan", ...: the kind as shown to people and models.
std::string_view display_name(AgentSessionEventKind kind);

// The developer's decision carried by an event.
enum class AgentDecision { kAccepted, kRejected, kDeferred };
constexpr auto json_enum(AgentDecision) { return json::enum_spec("AgentDecision", "accepted", "rejected", "deferred"); }

// Reader of `filesTouched`: at most 4096 paths of at most 1024 bytes.
struct FilesTouchedLimits {
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = 1024;
  static std::string expecting();
  static std::string too_many();
  static std::string too_long(std::size_t length);
};
using FilesTouchedVisitor = json::BoundedList<FilesTouchedLimits>;

// Reads `authorSignals` as any JSON value and keeps it only when it reads as
// AuthorSignals; anything else leaves the signals absent without an error.
struct LenientAuthorSignals {
  static bool read(json::Reader& reader, std::optional<AuthorSignals>& value);
  static void write(std::string& out, const std::optional<AuthorSignals>& value);
  static nlohmann::json to_value(const std::optional<AuthorSignals>& value);
};

// One observed step of an agent session.
struct AgentSessionEvent {
  std::string id;
  std::string session_id;
  AgentSessionEventKind kind = AgentSessionEventKind::kTaskPrompt;
  std::string observed_at;
  std::optional<std::string> summary;
  std::optional<std::int64_t> exit_code;
  std::optional<bool> test_passed;
  std::vector<std::string> files_touched;
  std::optional<AgentDecision> decision;
  std::optional<SessionArtifactRef> artifact;
  std::optional<AuthorSignals> author_signals;
  std::optional<AuthorshipVerdict> authorship;

  friend bool operator==(const AgentSessionEvent&, const AgentSessionEvent&) = default;
};
DADID_JSON_RECORD(AgentSessionEvent);

std::expected<AgentSessionEvent, json::DecodeError> read_agent_session_event(std::string_view text);
// A body holding one event.
std::expected<AgentSessionEvent, json::DecodeError> read_agent_session_event_body(std::string_view body);
// A body holding a JSON array of events; one refused event refuses all.
std::expected<std::vector<AgentSessionEvent>, json::DecodeError> read_agent_session_events_body(std::string_view body);
std::string write_agent_session_event(const AgentSessionEvent& event);
nlohmann::json to_value(const AgentSessionEvent& event);

}  // namespace dadid::protocol
