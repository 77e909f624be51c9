/*
 * Turns loosely typed words about who wrote a prompt, or which host reported it, into enum values,
 * and maps author signals and authorship verdicts to JSON and back. Both word lookups first pass
 * their text through normalise and then need an exact match; anything else gives an empty result,
 * not an error. Signals read from JSON also go through a byte cap on each text field, while the
 * verdict table has no such check.
 */
#include "dadid_protocol/authorship.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  // The range ending at 0x200A stops just short of the zero-width space 0x200B, which lacks the
  // property and so is not trimmed.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point of `len` bytes at s[i] (input assumed UTF-8; a
// broken sequence decodes as a non-space).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  // The cast matters where char is signed: a byte such as 0xE3 would otherwise widen to a negative
  // number.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // The mask strips the length bits from the lead byte, and each later byte adds six bits. For E3
  // 80 80 the mask is 0xFF >> 4 = 0x0F, leaving 3; two shifts by six give 0x3000, the ideographic
  // space.
  std::uint32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Looks at the lead byte alone and doesn't confirm that the rest follows, so callers compare the
// result with the bytes they have. The tests must run from the highest bound down, since 0xF0 also
// satisfies the lower ones.
std::size_t sequence_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if (b0 >= 0xF0) return 4;
  if (b0 >= 0xE0) return 3;
  if (b0 >= 0xC0) return 2;
  return 0;  // a continuation byte starts nothing
}

// Trims white space at both ends and lowercases ASCII letters; inner spaces stay. " Codex\n"
// becomes "codex", while "claude code" keeps its space and matches no host. Text of nothing but
// white space comes out empty.
std::string normalise(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(s[begin]));
    // The length tests come before the decode, so a sequence cut off by the end of the text is not
    // read past it.
    if (n == 0 || begin + n > s.size() || !is_white_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Going backwards, the last byte may be the tail of a longer sequence, so this steps back over
    // continuation bytes (10xxxxxx) to the lead byte.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = end - start;
    // The lead byte must announce exactly the number of bytes found. A stray or broken sequence
    // fails this and ends the trimming, so it stays in the text.
    if (sequence_length(static_cast<unsigned char>(s[start])) != n || !is_white_space(decode_at(s, start, n))) break;
    end = start;
  }
  std::string out(s.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks in the order of the record table and returns the first failure. `interactive` is left out
// because it isn't a text. The array holds pointers, which avoids copying the optionals.
std::optional<std::string> check_signals(const AuthorSignals& s) {
  const std::pair<std::string_view, const std::optional<std::string>*> order[] = {
      {"declared", &s.declared},          {"sessionSource", &s.session_source},
      {"permissionMode", &s.permission_mode}, {"matchedOpener", &s.matched_opener},
      {"parentSessionId", &s.parent_session_id}, {"host", &s.host},
  };
  for (const auto& [key, value] : order) {
    if (auto ok = check_signal_cap(key, *value); !ok) return ok.error();
  }
  return std::nullopt;
}

constexpr auto kAuthorSignals = json::record<AuthorSignals>(
                                    "AuthorSignals",
                                    json::optional("declared", &AuthorSignals::declared),
                                    json::optional("interactive", &AuthorSignals::interactive),
                                    json::optional("sessionSource", &AuthorSignals::session_source),
                                    json::optional("permissionMode", &AuthorSignals::permission_mode),
                                    json::optional("matchedOpener", &AuthorSignals::matched_opener),
                                    json::optional("parentSessionId", &AuthorSignals::parent_session_id),
                                    json::optional("host", &AuthorSignals::host))
                                    .check(&check_signals);

constexpr auto kAuthorshipVerdict = json::record<AuthorshipVerdict>(
    "AuthorshipVerdict",
    json::required("authorship", &AuthorshipVerdict::authorship),
    json::required("declared", &AuthorshipVerdict::declared),
    json::required("ruleVersion", &AuthorshipVerdict::rule_version),
    json::defaulted("assumed", &AuthorshipVerdict::assumed),
    json::defaulted("basis", &AuthorshipVerdict::basis),
    json::defaulted("host", &AuthorshipVerdict::host));

}  // namespace

// " Human " gives kHuman, but "humans" and empty text give nothing.
std::optional<Authorship> from_declared(std::string_view text) {
  const std::string s = normalise(text);
  if (s == "human") return Authorship::kHuman;
  if (s == "loop") return Authorship::kLoop;
  if (s == "agent") return Authorship::kAgent;
  return std::nullopt;
}

// The underscore is part of the name: "Claude_Code" matches and "claude-code" doesn't.
std::optional<PromptHost> from_reported(std::string_view text) {
  const std::string s = normalise(text);
  if (s == "claude_code") return PromptHost::kClaudeCode;
  if (s == "codex") return PromptHost::kCodex;
  if (s == "opencode") return PromptHost::kOpencode;
  if (s == "hermes") return PromptHost::kHermes;
  return std::nullopt;
}

// Success is the value here and failure the error, the reverse of the optional-text checks, so
// check_signals converts between them. An absent value passes, as does one of exactly the cap.
std::expected<void, std::string> check_signal_cap(std::string_view key, const std::optional<std::string>& value) {
  if (value && value->size() > kAuthorSignalCap) {
    return std::unexpected(
        fmt::format("author signal {} exceeds {}-byte cap: {} bytes", key, kAuthorSignalCap, value->size()));
  }
  return {};
}

DADID_JSON_RECORD_IMPL(AuthorSignals, kAuthorSignals)
DADID_JSON_RECORD_IMPL(AuthorshipVerdict, kAuthorshipVerdict)

std::expected<AuthorSignals, json::DecodeError> read_author_signals(const nlohmann::json& value) {
  // Takes parsed JSON rather than text, so a caller that has already read the value generically
  // can try it without parsing again.
  return json::read_value<AuthorSignals>(value);
}
std::string write_author_signals(const AuthorSignals& signals) { return json::write(signals); }
nlohmann::json to_value(const AuthorSignals& signals) { return json::to_value(signals); }

std::expected<AuthorshipVerdict, json::DecodeError> read_authorship_verdict(std::string_view text) {
  return json::read_text<AuthorshipVerdict>(text);
}
std::string write_authorship_verdict(const AuthorshipVerdict& verdict) { return json::write(verdict); }
nlohmann::json to_value(const AuthorshipVerdict& verdict) { return json::to_value(verdict); }

}  // namespace dadid::protocol
