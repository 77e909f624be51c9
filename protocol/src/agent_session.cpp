/*
 * Maps agent sessions, their artifacts and their events to JSON and back. Each type has a
 * constexpr table that pairs wire keys with members and ends in a check function, whose returned
 * text is the error and whose empty result means the value passes. The macros after the unnamed
 * namespace tie the tables to the types, and the read and write functions at the end forward to
 * the json helpers that work from them. Two event fields use their own codecs, one of which
 * tolerates content it can't interpret.
 */
#include "dadid_protocol/agent_session.hpp"

#include "dadid_json/utf8.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

// Counts bytes, not characters, so non-ASCII text reaches the cap sooner. A value of exactly the
// cap passes. `key` serves just to name the field in the message, which gives the length and not
// the value.
std::optional<std::string> check_capture_id(std::string_view key, const std::string& value) {
  if (value.size() > kAgentCaptureIdCap) {
    return fmt::format("agent capture {} exceeds {}-byte cap: {} bytes", key, kAgentCaptureIdCap, value.size());
  }
  return std::nullopt;
}

namespace {

// Stops at the first failure, in the order id, repo, branch, worktreePath, title, so a session
// with several long fields reports one of them. Absent fields are skipped. The timestamps and the
// redaction policy version have no limit here.
std::optional<std::string> check_session(const AgentSession& s) {
  if (auto e = check_capture_id("id", s.id)) return e;
  if (s.repo && s.repo->size() > 512) {
    return fmt::format("agent session {} exceeds {}-byte cap: {} bytes", "repo", 512, s.repo->size());
  }
  if (s.branch && s.branch->size() > 512) {
    return fmt::format("agent session {} exceeds {}-byte cap: {} bytes", "branch", 512, s.branch->size());
  }
  // A path gets four times the room of the other optional texts: 2048 bytes pass and 2049 fail,
  // against 512 and 513 for the repo, branch and title.
  if (s.worktree_path && s.worktree_path->size() > 2048) {
    return fmt::format("agent session worktreePath exceeds {}-byte cap: {} bytes", 2048, s.worktree_path->size());
  }
  if (s.title && s.title->size() > 512) {
    return fmt::format("agent session title exceeds {}-byte cap: {} bytes", 512, s.title->size());
  }
  return std::nullopt;
}

// These strings are the stored and exchanged key names, so a member can be renamed freely but a
// changed key no longer matches existing JSON.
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



// Compares ranges directly instead of calling the C library's isxdigit, so the result doesn't
// depend on the locale and a negative char is simply not hex.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> check_artifact(const SessionArtifactRef& a) {
  if (auto e = check_capture_id("id", a.id)) return e;
  if (auto e = check_capture_id("sessionId", a.session_id)) return e;
  // The length is tested first, and `ok` in the loop condition ends the scan at the first
  // character that isn't hex. An empty digest fails on length, and 63 digits followed by 'g' fail
  // on the last step. Both letter cases pass and the text is kept as given, so two spellings of
  // one digest compare as different strings.
  bool ok = a.content_digest.size() == 64;
  for (std::size_t i = 0; ok && i < a.content_digest.size(); ++i) ok = is_hex(a.content_digest[i]);
  if (!ok) return fmt::format("contentDigest must be {} hex chars (sha256); got {}", 64, json::quote_literal(a.content_digest));
  return std::nullopt;
}

constexpr auto kSessionArtifactRef = json::record<SessionArtifactRef>(
    "SessionArtifactRef",
    json::required("id", &SessionArtifactRef::id),
    json::required("sessionId", &SessionArtifactRef::session_id),
    json::required("retentionClass", &SessionArtifactRef::retention_class),
    json::required("createdAt", &SessionArtifactRef::created_at),
    json::optional("expiresAt", &SessionArtifactRef::expires_at),
    json::required("redactionPolicyVersion", &SessionArtifactRef::redaction_policy_version),
    json::required("contentDigest", &SessionArtifactRef::content_digest),
    json::required("deleted", &SessionArtifactRef::deleted))
    .check(&check_artifact);

// Both ids are checked before the summary, so an event with a long id and a long summary reports
// the id. The nested decision, artifact and authorship values are not looked at here.
std::optional<std::string> check_event(const AgentSessionEvent& e) {
  if (auto err = check_capture_id("id", e.id)) return err;
  if (auto err = check_capture_id("sessionId", e.session_id)) return err;
  if (e.summary && e.summary->size() > 8192) {
    return fmt::format("agent event summary exceeds {}-byte cap: {} bytes", 8192, e.summary->size());
  }
  return std::nullopt;
}

// An empty filesTouched is left out of the output, which is why the field is defaulted and not
// required: an event without touched files can then be read back.
constexpr auto kAgentSessionEvent = json::record<AgentSessionEvent>(
    "AgentSessionEvent",
    json::required("id", &AgentSessionEvent::id),
    json::required("sessionId", &AgentSessionEvent::session_id),
    json::required("kind", &AgentSessionEvent::kind),
    json::required("observedAt", &AgentSessionEvent::observed_at),
    json::optional("summary", &AgentSessionEvent::summary),
    json::optional("exitCode", &AgentSessionEvent::exit_code),
    json::optional("testPassed", &AgentSessionEvent::test_passed),
    json::defaulted("filesTouched", &AgentSessionEvent::files_touched)
        .omit_when_empty()
        .with_codec<FilesTouchedVisitor>(),
    json::optional("decision", &AgentSessionEvent::decision),
    json::optional("artifact", &AgentSessionEvent::artifact),
    json::optional("authorSignals", &AgentSessionEvent::author_signals).with_codec<LenientAuthorSignals>(),
    json::optional("authorship", &AgentSessionEvent::authorship))
    .check(&check_event);

}  // namespace

DADID_JSON_RECORD_IMPL(AgentSession, kAgentSession)
DADID_JSON_RECORD_IMPL(SessionArtifactRef, kSessionArtifactRef)
DADID_JSON_RECORD_IMPL(AgentSessionEvent, kAgentSessionEvent)

std::string FilesTouchedLimits::expecting() {
  // This text and the two below are built from the same constants as the limits, so changing a
  // limit changes its message too.
  return fmt::format("an array of at most {} workspace-relative paths", kMaxEntries);
}
std::string FilesTouchedLimits::too_many() { return fmt::format("filesTouched exceeds {}-entry cap", kMaxEntries); }
std::string FilesTouchedLimits::too_long(std::size_t length) {
  return fmt::format("filesTouched path exceeds {}-byte cap: {} bytes", kMaxBytes, length);
}

// Reads the value in two steps so that bad signals don't cost the event. The first takes in the
// whole value as generic JSON, which leaves the reader past it whatever its shape; the second
// tries to interpret it. If, say, `declared` is over its cap, all the signals are dropped, not
// just that one, and the event is still read.
bool LenientAuthorSignals::read(json::Reader& reader, std::optional<AuthorSignals>& value) {
  nlohmann::json any;
  if (!reader.read_any(any)) return false;  // malformed JSON still fails the event
  auto signals = read_author_signals(any);
  if (signals) {
    value = std::move(*signals);
  } else {
    // The decode error is discarded here, so a caller can't tell unusable signals from absent
    // ones. The reset also clears anything `value` held before the call.
    value.reset();
  }
  return true;
}
// Leniency applies to reading alone; this and to_value hand over to the standard optional codec.
void LenientAuthorSignals::write(std::string& out, const std::optional<AuthorSignals>& value) {
  json::Codec<std::optional<AuthorSignals>>::write(out, value);
}
nlohmann::json LenientAuthorSignals::to_value(const std::optional<AuthorSignals>& value) {
  return json::Codec<std::optional<AuthorSignals>>::to_value(value);
}

std::string_view display_name(AgentSessionEventKind kind) {
  // The enumerator's number is the index, with no range check, so the names must follow the order
  // of the enum and a new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {"TaskPrompt", "Plan",      "AssistantMessage", "ToolCall", "CommandResult",
                                                "TestResult", "FileTouch", "UserDecision",     "Stop"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::expected<AgentSession, json::DecodeError> read_agent_session(std::string_view text) {
  return json::read_text<AgentSession>(text);
}
std::expected<AgentSession, json::DecodeError> read_agent_session_body(std::string_view body) {
  return json::read_body<AgentSession>(body);
}
std::string write_agent_session(const AgentSession& session) { return json::write(session); }
nlohmann::json to_value(const AgentSession& session) { return json::to_value(session); }

}  // namespace dadid::protocol

namespace dadid::protocol {

std::expected<SessionArtifactRef, json::DecodeError> read_session_artifact_ref(std::string_view text) {
  return json::read_text<SessionArtifactRef>(text);
}
std::expected<SessionArtifactRef, json::DecodeError> read_session_artifact_ref_body(std::string_view body) {
  return json::read_body<SessionArtifactRef>(body);
}
std::string write_session_artifact_ref(const SessionArtifactRef& ref) { return json::write(ref); }
nlohmann::json to_value(const SessionArtifactRef& ref) { return json::to_value(ref); }

std::expected<AgentSessionEvent, json::DecodeError> read_agent_session_event(std::string_view text) {
  return json::read_text<AgentSessionEvent>(text);
}
std::expected<AgentSessionEvent, json::DecodeError> read_agent_session_event_body(std::string_view body) {
  return json::read_body<AgentSessionEvent>(body);
}
// Gives the complete list or a single error, with no partial result. Unusable author signals don't
// count as an error here, because their codec drops them.
std::expected<std::vector<AgentSessionEvent>, json::DecodeError> read_agent_session_events_body(std::string_view body) {
  return json::read_body<std::vector<AgentSessionEvent>>(body);
}
std::string write_agent_session_event(const AgentSessionEvent& event) { return json::write(event); }
nlohmann::json to_value(const AgentSessionEvent& event) { return json::to_value(event); }

}  // namespace dadid::protocol
