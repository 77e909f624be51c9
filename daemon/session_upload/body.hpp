#pragma once

// The canonical body of a streamed session: {"events": [...], "session":
// {...}} as compact JSON with byte-sorted keys at every depth, every string
// value through the secret scanner, refused whole when a text looks like an
// absolute local path. Its SHA-256 is the envelope's digest, so the same
// session always gives the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::session_upload {

// The session fields that travel: agent, branch, endedAt, id, origin,
// redactionPolicyVersion, startedAt, title (absent ones as null).
nlohmann::json session_object(const protocol::AgentSession& session);

// Every string value (not object keys) replaced by its redacted text.
void redact_strings(nlohmann::json& value);

// True when the text looks like an absolute local path: "file:///"
// anywhere; at the start "~/", two backslashes, "/" and then not "/", or a
// drive ("C:/", "C:\"); later, the same after a character that cannot end a
// name ("see /etc", "path=/tmp", "(C:\x"), and "~/" anywhere. Relative paths
// and web addresses pass.
bool looks_like_absolute_path(std::string_view text);

// Nothing, or the policy error "session upload contains an absolute local
// path" when any string value (keys are not checked) looks like one.
Result<void> reject_absolute_paths(const nlohmann::json& value);

// Redacted, path-checked and written compactly. The generic value keeps
// every object's keys in byte order, so no separate sort is needed.
Result<std::string> canonical_body(const protocol::AgentSession& session,
                                   const std::vector<protocol::AgentSessionEvent>& events);

// Lowercase hex SHA-256 of the bytes.
std::string hex_sha256(std::string_view bytes);

// The body's length as the envelope's 32-bit size: "session {id} body
// exceeds u32 length" past 4 GiB, then "session {id}: session body is {n}
// bytes, over the 8388608 byte limit".
Result<std::uint32_t> checked_body_bytes(std::string_view session_id, std::uint64_t size);

}  // namespace dadid::daemon::session_upload
