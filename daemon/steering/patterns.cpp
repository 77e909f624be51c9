#include "daemon/steering/patterns.hpp"

#include <algorithm>
#include <array>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::patterns {

namespace {

constexpr std::size_t kMaxChars = 200;
constexpr std::array<std::string_view, 6> kInjectedMarkers = {
    "[image", "[request interrupted", "[pasted", "is already loaded above", "base directory for this skill",
    "a session-scoped stop hook is now active"};
constexpr std::array<std::string_view, 4> kFillerPrefixes = {"please ", "just ", "so, ", "so "};
constexpr std::array<std::string_view, 10> kQuestionOpeners = {"how is", "how's", "how do", "how are", "how far",
                                                               "how did", "is it", "is the", "are we", "are the"};
constexpr std::array<std::string_view, 20> kWorkReports = {
    "ran",     "fixed",   "added",   "tried",   "moved",   "merged",  "pushed",   "tested",  "opened",   "closed",
    "created", "deleted", "changed", "updated", "removed", "checked", "renamed", "deployed", "reverted", "committed"};
constexpr std::array<std::string_view, 12> kHandOffs = {"proceed",  "decide for me", "you choose", "go for it",
                                                        "do it",    "i agree with everything", "continue",
                                                        "go ahead", "yes", "ok", "okay", "what's next"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view s) {
  const auto t = unicode::trim_white_space(s);
  // trim_white_space trims both ends; keep the original start.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Prompts are mostly ASCII, where the Unicode rules reduce to these; the
// detector runs over hundreds of prompts per posted prompt.
std::string lower_text(std::string_view text) {
  if (!is_ascii(text)) return unicode::to_lower(text);
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Without leading and trailing White_Space (in ASCII: tab to carriage return
// and the space).
std::string_view trim(std::string_view text) {
  if (!is_ascii(text)) return unicode::trim_white_space(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t char_count(std::string_view text) { return is_ascii(text) ? text.size() : unicode::count_chars(text); }

bool codifiable_with(std::string_view text, const TokenSet& tokens);

}  // namespace

TokenSet token_set(std::string_view text) {
  TokenSet out;
  if (is_ascii(text)) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !ascii_alnum(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && ascii_alnum(text[j])) ++j;
      if (j > i) {
        std::string word(text.substr(i, j - i));
        for (auto& c : word) c = ascii_lower(c);
        out.insert(std::move(word));
      }
      i = j;
    }
    return out;
  }
  for (auto piece : unicode::split_alphanumeric(text)) out.insert(unicode::to_lower(piece));
  return out;
}

bool is_codifiable(std::string_view text) { return codifiable_with(text, token_set(text)); }

namespace {

bool codifiable_with(std::string_view text, const TokenSet& tokens) {
  if (char_count(text) > kMaxChars) return false;
  if (tokens.size() < 3) return false;
  const std::string lower = lower_text(text);
  std::string_view s = lower;
  if (s.starts_with("[")) return false;
  for (auto marker : kInjectedMarkers) {
    if (s.find(marker) != std::string_view::npos) return false;
  }
  for (auto prefix : kFillerPrefixes) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  if (trim_end(s).ends_with("?")) return false;
  for (auto opener : kQuestionOpeners) {
    if (s.starts_with(opener)) return false;
  }
  if (s.starts_with("i ")) {
    std::string_view rest = s.substr(2);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    const auto word = rest.substr(0, end);
    if (std::find(kWorkReports.begin(), kWorkReports.end(), word) != kWorkReports.end()) return false;
  }
  for (auto phrase : kHandOffs) {
    if (s.starts_with(phrase)) return false;
  }
  return true;
}

bool same_sets(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return false;
  std::size_t both = 0;
  for (const auto& t : a) both += b.count(t);
  const std::size_t either = a.size() + b.size() - both;
  const double jaccard = static_cast<double>(both) / static_cast<double>(either);
  if (jaccard >= 0.6) return true;
  return static_cast<double>(both) / static_cast<double>(std::min(a.size(), b.size())) >= 0.8;
}

}  // namespace

bool is_same_instruction(const TokenSet& a, std::string_view other) { return same_sets(a, token_set(other)); }

bool prompt_restates(std::string_view prompt, std::string_view instruction) {
  const auto trimmed = unicode::trim_white_space(prompt);
  if (!is_codifiable(trimmed)) return false;
  return is_same_instruction(token_set(trimmed), unicode::trim_white_space(instruction));
}

AnalysedPrompt analyse_prompt(PromptSource source) {
  AnalysedPrompt a;
  a.source = std::move(source);
  const auto trimmed = trim(a.source.text);
  a.tokens = token_set(trimmed);
  a.codifiable = codifiable_with(trimmed, a.tokens);
  return a;
}

std::vector<RepeatedInstruction> detect_repeated_instructions(const std::vector<PromptSource>& sources) {
  std::vector<AnalysedPrompt> analysed;
  analysed.reserve(sources.size());
  for (const auto& src : sources) analysed.push_back(analyse_prompt(src));
  std::vector<const AnalysedPrompt*> order;
  order.reserve(analysed.size());
  for (const auto& a : analysed) order.push_back(&a);
  return detect_repeated_instructions(order);
}

std::vector<RepeatedInstruction> detect_repeated_instructions(std::span<const AnalysedPrompt* const> prompts) {
  struct Group {
    const TokenSet* first;  // of the first member's trimmed text
    std::vector<const PromptSource*> members;
  };
  std::vector<Group> groups;
  for (const AnalysedPrompt* p : prompts) {
    if (!p->codifiable) continue;
    Group* home = nullptr;
    for (auto& g : groups) {
      if (same_sets(p->tokens, *g.first)) {
        home = &g;
        break;
      }
    }
    if (!home) {
      groups.push_back(Group{&p->tokens, {}});
      home = &groups.back();
    }
    home->members.push_back(&p->source);
  }
  std::vector<RepeatedInstruction> out;
  for (const auto& g : groups) {
    if (g.members.size() < kMinOccurrences) continue;
    RepeatedInstruction r;
    std::optional<std::string_view> best;
    std::set<std::string_view> sessions;
    for (const auto* m : g.members) {
      const auto t = trim(m->text);
      if (!best || char_count(t) < char_count(*best) || (char_count(t) == char_count(*best) && t < *best)) {
        best = t;
      }
      sessions.insert(m->session_id);
      if (!m->at.empty() && (!r.last_seen || m->at > *r.last_seen)) r.last_seen = m->at;
    }
    r.text = std::string(*best);
    r.occurrences = g.members.size();
    r.sessions = sessions.size();
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const RepeatedInstruction& a, const RepeatedInstruction& b) {
    if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
    return a.text < b.text;
  });
  return out;
}

}  // namespace dadid::daemon::patterns
