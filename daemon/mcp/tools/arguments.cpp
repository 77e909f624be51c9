/*
 * Reads single JSON members into their Arg and words the refusals. A read reports failure only
 * when the reader itself fails; a wrong type or a bad value is noted in the Arg, so the remaining
 * members are still read before a fault is chosen.
 */
#include "daemon/mcp/tools/arguments.hpp"

#include <algorithm>

#include "daemon/base/text.hpp"

namespace dadid::daemon::mcp::tools {

namespace {

bool reviewer_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

// The reviewer rule's refusal, or none.
std::optional<std::string> reviewer_refusal(std::string_view trimmed) {
  if (trimmed.empty()) return "reviewer must not be empty";
  // Counts bytes, and comes before the character test: 65 two-byte letters make 130 bytes and are
  // refused as too long, not as disallowed.
  if (trimmed.size() > kMaxReviewerBytes) {
    return fmt::format("reviewer too long: {} bytes (max {})", trimmed.size(), kMaxReviewerBytes);
  }
  if (!std::all_of(trimmed.begin(), trimmed.end(), reviewer_char)) {
    return "reviewer contains disallowed characters; use [A-Za-z0-9._@-]";
  }
  return std::nullopt;
}

}  // namespace

bool Text::read(json::Reader& r, Arg<std::string>& out) {
  if (r.peek() == json::Reader::Type::kString) return r.read_string(out.value.emplace());
  out.other_type = true;
  // The unwanted value must still be consumed, or the reader would not stand at the next member.
  return r.skip_value();
}

std::optional<std::string> Text::fault(std::string_view key, const Arg<std::string>& in) {
  if (!in.value) return fmt::format("{} is required", key);
  return std::nullopt;
}

bool Flag::read(json::Reader& r, Arg<bool>& out) {
  if (r.peek() == json::Reader::Type::kBool) return r.read_bool(out.value.emplace());
  out.other_type = true;
  return r.skip_value();
}

std::optional<std::string> Flag::fault(std::string_view key, const Arg<bool>& in) {
  if (!in.value) return fmt::format("missing or non-boolean `{}`", key);
  return std::nullopt;
}

bool Reviewer::read(json::Reader& r, Arg<std::string>& out) {
  Arg<std::string> text;
  if (!Text::read(r, text)) return false;
  out.other_type = text.other_type;
  if (!text.value) return true;
  const std::string_view trimmed = trim_unicode(*text.value);
  if (auto refusal = reviewer_refusal(trimmed)) {
    out.refusal = std::move(*refusal);
  } else {
    // The prefix is added after the checks, so the result can reach 138 bytes. A caller who sends
    // the prefix is refused, since ':' is not allowed.
    out.value = std::string(kReviewerPrefix) + std::string(trimmed);
  }
  return true;
}

}  // namespace dadid::daemon::mcp::tools
