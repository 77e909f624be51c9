/*
 * Turns a transcript into one session and its events in a single forward pass. Each line is
 * decoded by nested callbacks that keep a few keys and skip the rest; then its role decides which
 * text becomes events, and that text is redacted before it is cut. All read helpers share one
 * Reader as a cursor, so each must consume exactly one value before it returns true, or the
 * caller's next step starts in the wrong place. Title candidates are gathered on the way and
 * chosen only after the last line.
 */
#include "dadid_capture/convert.hpp"

#include <fmt/format.h>

#include "dadid_capture/redact_text.hpp"
#include "dadid_json/reader.hpp"
#include "text.hpp"

namespace dadid::capture {

namespace pj = ::dadid::json;
using protocol::AgentSessionEventKind;
using Reader = pj::Reader;

namespace {

// Skips one value without recursion. Containers are opened through the
// reader so its nesting cap holds for skipped parts too: a line nested deeper
// than the cap is unreadable as a whole. Scalars go through the reader's own
// skip.
bool skip_capped(Reader& r) {
  // One open container: object selects between member and element steps, and first is the position
  // flag the reader needs, kept per container so that an outer one resumes correctly after an
  // inner one closes.
  struct Frame {
    bool object;
    bool first;
  };
  // For {"a":[1]} the stack grows to object, then array; 1 is skipped, the array ends and is
  // popped, then the object, and the empty stack ends the call.
  std::vector<Frame> open;
  for (;;) {
    switch (r.peek()) {
      case Reader::Type::kObject:
        if (!r.begin_object()) return false;
        open.push_back({true, true});
        break;
      case Reader::Type::kArray:
        if (!r.begin_array()) return false;
        open.push_back({false, true});
        break;
      default:
        if (!r.skip_value()) return false;
        break;
    }
    // Find the next value to skip, closing finished containers.
    for (;;) {
      // A scalar at the top opens nothing, so it returns here straight away.
      if (open.empty()) return true;
      Frame& f = open.back();
      Reader::Step step;
      if (f.object) {
        std::string_view key;
        step = r.next_member(f.first, key);
      } else {
        step = r.next_element(f.first);
      }
      if (step == Reader::Step::kError) return false;
      // The reader now stands before a value, which the outer loop skips or opens.
      if (step == Reader::Step::kItem) break;
      open.pop_back();
    }
  }
}

// A string value, or absent (and skipped) for any other type.
bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.peek() != Reader::Type::kString) {
    // Clears what an earlier duplicate key stored, so the last occurrence decides even when it is
    // not a string.
    out.reset();
    return skip_capped(r);
  }
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

// Opens the object at the reader and hands each member's key to `on_member`,
// which reads or skips the value; false on a read error.
template <class F>
bool read_members(Reader& r, F&& on_member) {
  if (!r.begin_object()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    const auto step = r.next_member(first, key);
    if (step == Reader::Step::kEnd) return true;
    if (step == Reader::Step::kError) return false;
    if (!on_member(key)) return false;
  }
}

bool read_item(Reader& r, ContentItem& item) {
  // Such an item still succeeds and is appended with all its fields absent; the later type checks
  // then pass over it.
  if (r.peek() != Reader::Type::kObject) return skip_capped(r);
  return read_members(r, [&](std::string_view key) {
    if (key == "type") return read_optional_string(r, item.type);
    if (key == "text") return read_optional_string(r, item.text);
    if (key == "name") return read_optional_string(r, item.name);
    return skip_capped(r);
  });
}

bool read_content(Reader& r, MessageContent& content) {
  // Starting afresh means a repeated "content" key replaces the earlier one instead of adding to
  // its items.
  content = MessageContent{};
  switch (r.peek()) {
    case Reader::Type::kString:
      content.shape = MessageContent::Shape::kString;
      return r.read_string(content.text);
    case Reader::Type::kArray: {
      content.shape = MessageContent::Shape::kArray;
      if (!r.begin_array()) return false;
      bool first = true;
      for (;;) {
        const auto step = r.next_element(first);
        if (step == Reader::Step::kEnd) return true;
        if (step == Reader::Step::kError) return false;
        ContentItem item;
        if (!read_item(r, item)) return false;
        content.items.push_back(std::move(item));
      }
    }
    default: return skip_capped(r);
  }
}

bool read_message(Reader& r, MessageContent& content) {
  if (r.peek() != Reader::Type::kObject) {
    content = MessageContent{};
    return skip_capped(r);
  }
  content = MessageContent{};
  return read_members(r, [&](std::string_view key) {
    return key == "content" ? read_content(r, content) : skip_capped(r);
  });
}

// The keys conversion reads of one transcript line.
struct Line {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<std::string> git_branch;
  std::optional<std::string> ai_title;
  std::optional<std::string> custom_title;
  // Stays kOther when the line has no "message", which yields neither a prompt nor events.
  MessageContent content;
};

// False when the line is not one JSON object (or nests too deep).
bool read_line(std::string_view text, Line& line) {
  Reader r(text, Reader::Mode::kText);
  if (r.peek() != Reader::Type::kObject) return false;
  const bool read = read_members(r, [&](std::string_view key) {
    if (key == "type") return read_optional_string(r, line.type);
    if (key == "timestamp") return read_optional_string(r, line.timestamp);
    if (key == "gitBranch") return read_optional_string(r, line.git_branch);
    if (key == "aiTitle") return read_optional_string(r, line.ai_title);
    if (key == "customTitle") return read_optional_string(r, line.custom_title);
    if (key == "message") return read_message(r, line.content);
    return skip_capped(r);
  });
  // finish() turns down a line with more text after its object. On false the caller drops the
  // whole line, including keys already read.
  return read && r.finish();
}

constexpr std::string_view kHarnessPrefixes[] = {
    "<task-notification>", "<system-reminder>", "<local-command-stdout>", "<command-name>", "<command-message>",
};

}  // namespace

bool is_harness_injected(std::string_view text) {
  // Only the start is compared, so a prompt that mentions one of these tags further on is kept.
  text = detail::trim_start_white_space(text);
  for (std::string_view prefix : kHarnessPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out, and it exists because text is longer than max_bytes.
  // With "aé" (61 C3 A9) and a limit of 2, A9 is a continuation byte, so cut drops to 1 and "a"
  // remains.
  std::size_t cut = max_bytes;
  // Back off over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::optional<std::string> user_text(const MessageContent& content) {
  std::string joined;
  switch (content.shape) {
    case MessageContent::Shape::kString: joined = content.text; break;
    case MessageContent::Shape::kArray: {
      bool any = false;
      for (const auto& item : content.items) {
        if (item.type != "text" || !item.text) continue;
        // A flag, not joined.empty(), decides on the space, so an empty first item still counts as
        // a neighbour.
        if (any) joined += ' ';
        joined += *item.text;
        any = true;
      }
      break;
    }
    case MessageContent::Shape::kOther: return std::nullopt;
  }
  const std::string_view trimmed = detail::trim_white_space(joined);
  // A message holding only tool results has no text items, so it ends here as empty. With several
  // items, a harness tag at the start of the joined text discards them all.
  if (trimmed.empty() || is_harness_injected(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::pair<AgentSessionEventKind, std::string>> classify_assistant_line(const MessageContent& content) {
  std::vector<std::pair<AgentSessionEventKind, std::string>> out;
  if (content.shape != MessageContent::Shape::kArray) return out;
  std::string texts;
  std::string tools;
  bool any_text = false;
  bool any_tool = false;
  for (const auto& item : content.items) {
    if (item.type == "text" && item.text) {
      const std::string_view t = detail::trim_white_space(*item.text);
      // Blank texts are passed over before the separator is added, so they leave no extra blank
      // lines.
      if (t.empty()) continue;
      if (any_text) texts += "\n\n";
      texts.append(t);
      any_text = true;
    } else if (item.type == "tool_use" && item.name) {
      if (any_tool) tools += ", ";
      tools += *item.name;
      any_tool = true;
    }
  }
  // The text always comes before the tools, whatever their order in the content, so a line gives
  // at most two events.
  if (any_text) out.emplace_back(AgentSessionEventKind::kAssistantMessage, std::move(texts));
  if (any_tool) out.emplace_back(AgentSessionEventKind::kToolCall, "tool: " + tools);
  return out;
}

CaptureResult<ConvertedSession> convert_claude_session(std::string_view session_id,
                                                       const std::optional<std::string>& worktree,
                                                       std::string_view text) {
  const std::string full_id = fmt::format("sess_claude_{}", session_id);
  std::optional<std::string> ai_title;
  std::optional<std::string> custom_title;
  std::optional<std::string> first_prompt;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> branch;
  ConvertedSession out;

  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size(); ++number) {
    // One line at a time, numbered from 0; blank and unreadable lines count.
    std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view raw = text.substr(begin, nl - begin);
    begin = nl + 1;
    const std::string_view trimmed = detail::trim_white_space(raw);
    if (trimmed.empty()) continue;
    Line line;
    if (!read_line(trimmed, line)) continue;

    // The last title of each sort wins, while the first usable prompt is kept. All three are taken
    // before the timestamp check, so lines without a timestamp can still supply a title.
    if (line.type == "ai-title" && line.ai_title) ai_title = std::move(line.ai_title);
    if (line.type == "custom-title" && line.custom_title) custom_title = std::move(line.custom_title);
    if (!first_prompt && line.type == "user") first_prompt = user_text(line.content);
    if (!line.timestamp) continue;

    // Start and end are the first and last timestamps in file order; the strings are neither
    // parsed nor compared.
    if (!started_at) started_at = *line.timestamp;
    ended_at = *line.timestamp;
    if (!branch && line.git_branch) branch = bounded(*line.git_branch, kBranchMaxBytes);

    std::vector<std::pair<AgentSessionEventKind, std::string>> texts;
    if (line.type == "assistant") {
      texts = classify_assistant_line(line.content);
    } else if (line.type == "user") {
      if (auto t = user_text(line.content)) texts.emplace_back(AgentSessionEventKind::kTaskPrompt, std::move(*t));
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
      // Leaves only the inner loop: later lines add no events but still update the end time and
      // titles.
      if (out.events.size() >= kMaxConvertedEvents) break;
      protocol::AgentSessionEvent ev;
      ev.id = k == 0 ? fmt::format("ev_{}_{}", full_id, number) : fmt::format("ev_{}_{}_{}", full_id, number, k);
      ev.session_id = full_id;
      ev.kind = texts[k].first;
      ev.observed_at = *line.timestamp;
      // Redaction must come before the cut: a secret cut in half might no longer match its
      // pattern, and its first part would be stored.
      ev.summary = bounded(redact_text(texts[k].second), kSummaryMaxBytes);
      out.events.push_back(std::move(ev));
    }
  }

  if (!started_at) {
    return std::unexpected(CaptureError::validation(fmt::format(
        "session {}: no timestamped conversation lines; refusing to fabricate a session clock", session_id)));
  }

  auto& s = out.session;
  s.id = full_id;
  s.agent = protocol::AgentKind::kClaudeCode;
  s.branch = std::move(branch);
  if (worktree) s.worktree_path = bounded(*worktree, kWorktreeMaxBytes);
  // The order is custom title, AI title, first prompt. All three operands are lvalues of one type,
  // so the reference binds to the chosen one without a copy.
  const std::optional<std::string>& title = custom_title ? custom_title : ai_title ? ai_title : first_prompt;
  if (title) {
    std::string t = bounded(redact_text(detail::trim_white_space(*title)), kSummaryMaxBytes);
    if (!t.empty()) s.title = std::move(t);
  }
  s.started_at = std::move(*started_at);
  s.ended_at = std::move(ended_at);
  s.redaction_policy_version = kRedactionPolicyVersion;
  s.origin = protocol::SessionOrigin::kImport;
  return out;
}

}  // namespace dadid::capture
