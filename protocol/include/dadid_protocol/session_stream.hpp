#pragma once

#include "dadid_protocol/agent_session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace dadid::protocol {

// The repository a streamed session belongs to.
struct StreamScope {
  std::string repository_id;
  std::optional<std::string> repo_instance_id;
  std::string display_label;
  friend bool operator==(const StreamScope&, const StreamScope&) = default;
};

// Describes one uploaded session body; written only, never read back.
struct SessionStreamEnvelope {
  std::uint32_t schema_version = 1;
  std::string workspace_id;
  std::string device_id;
  StreamScope scope;
  std::string session_id;
  AgentKind agent = AgentKind::kClaudeCode;
  std::optional<std::string> title;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string redaction_policy_version;
  std::string body_sha256;
  std::uint32_t body_bytes = 0;
  std::pair<std::uint64_t, std::uint64_t> event_range{0, 0};

  // Copies what the envelope needs of the session (not its repo, branch,
  // worktree or origin: `scope` describes the repository).
  static SessionStreamEnvelope from_session(const AgentSession& session, StreamScope scope, std::string workspace_id,
                                            std::string device_id, std::string body_sha256, std::uint32_t body_bytes,
                                            std::pair<std::uint64_t, std::uint64_t> event_range);

  friend bool operator==(const SessionStreamEnvelope&, const SessionStreamEnvelope&) = default;
};

std::string write_session_stream_envelope(const SessionStreamEnvelope& envelope);

// The largest session body the uploader sends.
inline constexpr std::uint32_t kSessionBodyLimit = 8'388'608;

// A body over the limit. The size is kept in 64 bits so that a body of 4 GiB
// or more is reported with its true size.
struct BodyTooLarge {
  std::uint64_t size = 0;
  std::uint32_t limit = 0;
  // "session body is {size} bytes, over the {limit} byte limit"
  std::string message() const;
  friend bool operator==(const BodyTooLarge&, const BodyTooLarge&) = default;
};

// The body size as the envelope's 32-bit `bodyBytes`, or BodyTooLarge when it
// is over `limit` (a body of exactly `limit` bytes passes). Compared before
// narrowing, so no size wraps under the limit.
std::expected<std::uint32_t, BodyTooLarge> check_session_body_size(std::uint64_t size,
                                                                   std::uint32_t limit = kSessionBodyLimit);

}  // namespace dadid::protocol
