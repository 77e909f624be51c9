#pragma once

#include "dadid_json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::protocol {

// Who wrote a prompt.
enum class Authorship { kHuman, kLoop, kAgent, kTemplate, kUnknown };
constexpr auto json_enum(Authorship) {
  return json::enum_spec("Authorship", "human", "loop", "agent", "template", "unknown");
}

// What an authorship verdict rests on.
enum class AuthorshipBasis {
  kDeclaration,
  kMatchedOpener,
  kParentSession,
  kInteractiveTty,
  kUserChannelDefault,
  kNoSignal,
  kUnrecoverableHistory,
  kUnspecified,
};
constexpr auto json_enum(AuthorshipBasis) {
  return json::enum_spec("AuthorshipBasis", "declaration", "matched_opener", "parent_session", "interactive_tty",
                         "user_channel_default", "no_signal", "unrecoverable_history", "unspecified");
}

// The agent program that carried a prompt.
enum class PromptHost { kClaudeCode, kCodex, kOpencode, kHermes, kUnknown };
constexpr auto json_enum(PromptHost) {
  return json::enum_spec("PromptHost", "claude_code", "codex", "opencode", "hermes", "unknown");
}

// The declared author: trimmed of Unicode white space, ASCII-lower-cased,
// then "human", "loop" or "agent"; anything else declares nothing.
std::optional<Authorship> from_declared(std::string_view text);
// The reported host, recognised the same way; "unknown" is not a report.
std::optional<PromptHost> from_reported(std::string_view text);

inline constexpr std::size_t kAuthorSignalCap = 512;
// Fails with "author signal {key} exceeds 512-byte cap: {len} bytes".
std::expected<void, std::string> check_signal_cap(std::string_view key, const std::optional<std::string>& value);

// The raw signals reported with a prompt, kept exactly as received.
struct AuthorSignals {
  std::optional<std::string> declared;
  std::optional<bool> interactive;
  std::optional<std::string> session_source;
  std::optional<std::string> permission_mode;
  std::optional<std::string> matched_opener;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> host;

  friend bool operator==(const AuthorSignals&, const AuthorSignals&) = default;
};
DADID_JSON_RECORD(AuthorSignals);

// The decided authorship of one prompt.
struct AuthorshipVerdict {
  Authorship authorship = Authorship::kUnknown;
  bool declared = false;
  std::uint16_t rule_version = 0;
  bool assumed = false;
  AuthorshipBasis basis = AuthorshipBasis::kUnspecified;
  PromptHost host = PromptHost::kUnknown;

  friend bool operator==(const AuthorshipVerdict&, const AuthorshipVerdict&) = default;
};
DADID_JSON_RECORD(AuthorshipVerdict);

std::expected<AuthorSignals, json::DecodeError> read_author_signals(const nlohmann::json& value);
std::string write_author_signals(const AuthorSignals& signals);
nlohmann::json to_value(const AuthorSignals& signals);

std::expected<AuthorshipVerdict, json::DecodeError> read_authorship_verdict(std::string_view text);
std::string write_authorship_verdict(const AuthorshipVerdict& verdict);
nlohmann::json to_value(const AuthorshipVerdict& verdict);

}  // namespace dadid::protocol
