#pragma once

// Converts one Claude Code session transcript (JSON lines) into the
// system's own session and event records. Every stored text is redacted and
// bounded; unreadable lines are passed over.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_capture/error.hpp"
#include "dadid_protocol/agent_session.hpp"

namespace dadid::capture {

inline constexpr std::size_t kSummaryMaxBytes = 512;
inline constexpr std::size_t kBranchMaxBytes = 512;
inline constexpr std::size_t kWorktreeMaxBytes = 2048;
inline constexpr std::size_t kMaxConvertedEvents = 2000;

struct ConvertedSession {
  protocol::AgentSession session;
  std::vector<protocol::AgentSessionEvent> events;  // at most 2,000, in transcript order
};

// One item of an array content; keys of the wrong JSON type read as absent.
struct ContentItem {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<std::string> name;
};

// A message's "content" as far as conversion reads it: a string, an array of
// items, or anything else.
struct MessageContent {
  enum class Shape { kOther, kString, kArray };
  Shape shape = Shape::kOther;
  std::string text;               // kString
  std::vector<ContentItem> items;  // kArray
};

// Fails only when no line carries a string "timestamp" (Validation).
CaptureResult<ConvertedSession> convert_claude_session(std::string_view session_id,
                                                       const std::optional<std::string>& worktree,
                                                       std::string_view text);

// The developer's own words in a user message, trimmed; nothing when empty
// or put there by the agent's harness.
std::optional<std::string> user_text(const MessageContent& content);

// The events of one assistant line: its texts joined by a blank line, then
// "tool: {names}"; nothing for a string content.
std::vector<std::pair<protocol::AgentSessionEventKind, std::string>> classify_assistant_line(
    const MessageContent& content);

bool is_harness_injected(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary; nothing marks the cut.
std::string bounded(std::string_view text, std::size_t max_bytes);

}  // namespace dadid::capture
