/*
 * Turns a repeated instruction into a proposal, and edits the marked block of rules in the harness
 * text. The proposal side runs the detector, takes the first group the prompt restates and words
 * the message for it. The block side works on strings alone: reading, inserting and removing all
 * locate the block through block_region and compare trimmed lines with the form rule_line
 * produces, so these two helpers define the format.
 */
#include "daemon/steering/codify.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "dadid_json/utf8.hpp"
#include "dadid_json/white_space.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::codify {

namespace {

constexpr std::string_view kCodifyCommand = "node hooks/claude-code/codify.js";

// Inside a double-quoted shell argument these four still mean something.
std::string shell_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash has to be escaped as well: if only the quote were, a rule containing \" would
    // become \\" and close the argument early.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The region of a whole block: from the start marker up to the end marker
// after it (not included); nothing without a whole block.
struct Region {
  std::size_t start = 0;
  std::size_t end = 0;
};

std::optional<Region> block_region(std::string_view text) {
  const auto start = text.find(kRulesStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(kRulesEndMarker, start);
  if (end == std::string_view::npos) return std::nullopt;
  return Region{start, end};
}

// Lines split at "\n", a "\r" before it dropped; a final piece without a
// line break is a line when it is not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r", as only
  // a carriage return before a line break is dropped.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Must leave before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string rule_line(std::string_view rule) { return "- " + std::string(rule); }

}  // namespace

std::vector<std::string> codified_rules(std::string_view text) {
  std::vector<std::string> out;
  const auto region = block_region(text);
  if (!region) return out;
  for (const auto line : lines_of(text.substr(region->start, region->end - region->start))) {
    const auto trimmed = json::trim_white_space(line);
    // The markers and the note begin with "<!--" and so are skipped. A bullet without text is
    // trimmed to "-" and is no rule either.
    if (trimmed.size() >= 2 && trimmed.starts_with("- ")) out.emplace_back(trimmed.substr(2));
  }
  return out;
}

std::string insert_rule(std::string_view text, std::string_view rule) {
  const std::string line = rule_line(rule);
  // Tested apart from block_region, which gives nothing both for no block and for a broken one.
  // Only a missing start marker may lead to a new block; a broken one is returned as it is further
  // down.
  if (text.find(kRulesStartMarker) == std::string_view::npos) {
    std::string out(text);
    // Leaves one blank line between existing text and the block, whether or not the text ended in
    // a line break. Empty text starts directly with the marker.
    if (!out.empty()) out += out.back() == '\n' ? "\n" : "\n\n";
    for (const std::string_view part : {kRulesStartMarker, kRulesBlockNote, std::string_view(line), kRulesEndMarker}) {
      out += part;
      out += '\n';
    }
    return out;
  }
  const auto region = block_region(text);
  if (!region) return std::string(text);
  for (const auto l : lines_of(text.substr(region->start, region->end - region->start))) {
    // Compared trimmed, so an indented copy or one with a carriage return counts as already
    // present.
    if (json::trim_white_space(l) == line) return std::string(text);
  }
  std::string out(text.substr(0, region->end));
  out += line;
  out += '\n';
  out += text.substr(region->end);
  return out;
}

std::string remove_rule(std::string_view text, std::string_view rule) {
  const auto region = block_region(text);
  if (!region) return std::string(text);
  const std::string line = rule_line(rule);
  std::string out(text.substr(0, region->start));
  // The region's first line begins with the start marker and so cannot equal a "- " line. It is
  // always kept, and each later kept line is preceded by its separator.
  bool first = true;
  for (const auto l : lines_of(text.substr(region->start, region->end - region->start))) {
    if (json::trim_white_space(l) == line) continue;
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  // Splitting dropped the line break before the end marker, so it is put back here. With S and E
  // as markers, removing b from "S\n- a\n- b\nE" joins "S\n- a", then adds "\n" and "E".
  out += '\n';
  out += text.substr(region->end);
  return out;
}

std::optional<CodifyProposal> first_restated(const std::vector<patterns::RepeatedInstruction>& repeated,
                                             std::string_view prompt) {
  // Checked first so that the prompt's words are not worked out when there is nothing to compare
  // them with.
  if (repeated.empty()) return std::nullopt;
  const auto words = patterns::restating_words(prompt);
  if (!words) return std::nullopt;
  for (const auto& r : repeated) {
    if (!patterns::is_same_instruction(*words, r.text)) continue;
    // Key and rule come from the detected group's text, not from the prompt, so differently worded
    // restatements of one group give the same key. The empty string is the harness path.
    return CodifyProposal{store::codify_proposals::pattern_key(r.text), r.text, "", r.occurrences, r.sessions};
  }
  return std::nullopt;
}

std::optional<CodifyProposal> candidate_for_prompt(std::span<const patterns::AnalysedPrompt* const> prompts,
                                                   std::string_view prompt) {
  return first_restated(patterns::detect_repeated_instructions(prompts), prompt);
}

std::optional<CodifyProposal> candidate_for_prompt(const std::vector<patterns::PromptSource>& sources,
                                                   std::string_view prompt) {
  return first_restated(patterns::detect_repeated_instructions(sources), prompt);
}

std::optional<std::filesystem::path> harness_rules_path() {
  const char* home = std::getenv("HOME");
  if (!home || !json::is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".claude" / "CLAUDE.md";
}

std::string codify_message(const CodifyProposal& p) {
  // Only the two command arguments use the escaped form; the quotation shown to the reader keeps
  // the rule as it is.
  const std::string escaped = shell_escaped(p.rule);
  return fmt::format(
      "Vudiri Dadid — you've told me this {}× across {} session{}:\n  \"{}\"\nCodify it into {} so you never have to "
      "say it again?\n  accept:  {} accept \"{}\"\n  dismiss: {} dismiss \"{}\"",
      p.occurrences, p.sessions, p.sessions == 1 ? "" : "s", p.rule, p.harness_path, kCodifyCommand, escaped,
      kCodifyCommand, escaped);
}

}  // namespace dadid::daemon::codify
