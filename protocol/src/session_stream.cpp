/*
 * Describes an agent session and its body as one JSON object. from_session copies the session's
 * metadata and takes the body hash, byte count and event range from the caller as given, without
 * computing or comparing them. write_session_stream_envelope then walks kEnvelope, whose order is
 * the order of the output keys. check_session_body_size turns a 64-bit size into the 32-bit count
 * that from_session takes, or into an error with a printable message.
 */
#include "dadid_protocol/session_stream.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

// [first, second]
struct EventRangeCodec {
  // The pair is written as a bare two-element array: {3, 7} becomes [3,7], with no key names.
  static void write(std::string& out, const std::pair<std::uint64_t, std::uint64_t>& v) {
    out += fmt::format("[{},{}]", v.first, v.second);
  }
  static nlohmann::json to_value(const std::pair<std::uint64_t, std::uint64_t>& v) {
    return nlohmann::json::array({v.first, v.second});
  }
};

// write is declared here and defined after kScope, because its body needs the finished table while
// kEnvelope needs the codec type.
struct ScopeCodec {
  static void write(std::string& out, const StreamScope& v);
};

constexpr auto kScope = json::record<StreamScope>(
    "StreamScope", json::required("repositoryId", &StreamScope::repository_id),
    json::optional("repoInstanceId", &StreamScope::repo_instance_id),
    json::required("displayLabel", &StreamScope::display_label));

void ScopeCodec::write(std::string& out, const StreamScope& v) { json::write_record(out, v, kScope); }

using E = SessionStreamEnvelope;
constexpr auto kEnvelope = json::record<E>(
    "SessionStreamEnvelope",
    json::required("schemaVersion", &E::schema_version),
    json::required("workspaceId", &E::workspace_id),
    json::required("deviceId", &E::device_id),
    json::required("scope", &E::scope).with_codec<ScopeCodec>(),
    json::required("sessionId", &E::session_id),
    json::required("agent", &E::agent),
    json::optional("title", &E::title),
    json::required("startedAt", &E::started_at),
    json::optional("endedAt", &E::ended_at),
    json::required("redactionPolicyVersion", &E::redaction_policy_version),
    json::required("bodySha256", &E::body_sha256),
    json::required("bodyBytes", &E::body_bytes),
    json::required("eventRange", &E::event_range).with_codec<EventRangeCodec>());

}  // namespace

SessionStreamEnvelope SessionStreamEnvelope::from_session(const AgentSession& session, StreamScope scope,
                                                          std::string workspace_id, std::string device_id,
                                                          std::string body_sha256, std::uint32_t body_bytes,
                                                          std::pair<std::uint64_t, std::uint64_t> event_range) {
  SessionStreamEnvelope e;
  e.schema_version = 1;
  e.workspace_id = std::move(workspace_id);
  e.device_id = std::move(device_id);
  e.scope = std::move(scope);
  e.session_id = session.id;
  e.agent = session.agent;
  e.title = session.title;
  e.started_at = session.started_at;
  e.ended_at = session.ended_at;
  e.redaction_policy_version = session.redaction_policy_version;
  e.body_sha256 = std::move(body_sha256);
  e.body_bytes = body_bytes;
  e.event_range = event_range;
  return e;
}

std::string write_session_stream_envelope(const SessionStreamEnvelope& envelope) {
  std::string out;
  json::write_record(out, envelope, kEnvelope);
  return out;
}

std::string BodyTooLarge::message() const {
  return fmt::format("session body is {} bytes, over the {} byte limit", size, limit);
}

std::expected<std::uint32_t, BodyTooLarge> check_session_body_size(std::uint64_t size, std::uint32_t limit) {
  // The comparison uses the full 64-bit size, before narrowing; cast first, 4294967296 would
  // become 0 and pass. A size equal to the limit is accepted, and since the limit is itself 32
  // bits wide, the cast below loses nothing.
  if (size > limit) return std::unexpected(BodyTooLarge{size, limit});
  return static_cast<std::uint32_t>(size);
}

}  // namespace dadid::protocol
