/*
 * Turns a failed test run into guidance when stored memory speaks of similar failures. All three
 * rule methods reparse the event through parse_test_metadata, so they keep no state between calls:
 * matches_event screens it, query_seeds words the memory searches, and evaluate weighs the hits.
 */
#include "daemon/rules/tests_prior_failure_match.hpp"

#include <array>

#include "daemon/base/unicode.hpp"
#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

namespace {

constexpr std::size_t kExcerptChars = 200;
constexpr std::string_view kFallbackSeed = "test failure similar error vivuzedirivu";
constexpr std::array<std::string_view, 7> kTerms = {"failed", "failure", "error", "root cause",
                                                    "prior", "smoke", "test"};
constexpr std::array<std::string_view, 4> kPhrases = {"root cause", "prior failure", "smoke harness", "same error"};

// Blank text gives no excerpt, which lets the caller try its next source. Trimming comes before
// the cut, so leading white space does not use up the limit.
std::optional<std::string> excerpt_of(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(unicode::first_chars(trimmed, kExcerptChars));
}

// The first source with text wins: parsed failure messages in order, then stderr, then stdout.
std::optional<std::string> failure_excerpt(const protocol::DadidEvent& event) {
  for (const auto& failure : event.parsed_failures) {
    if (auto e = excerpt_of(failure.error_message)) return e;
  }
  for (std::string_view key : {"stderrExcerpt", "stdoutExcerpt"}) {
    if (const std::string* text = metadata_string(event, key)) {
      if (auto e = excerpt_of(*text)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// An exit code of 0 still parses; callers that want failures only must test it themselves. A
// missing command is left empty.
std::optional<ParsedTestMetadata> parse_test_metadata(const protocol::DadidEvent& event) {
  const std::int64_t* exit_code = metadata_int(event, "exitCode");
  if (exit_code == nullptr) return std::nullopt;
  auto excerpt = failure_excerpt(event);
  if (!excerpt) return std::nullopt;
  ParsedTestMetadata parsed;
  parsed.exit_code = *exit_code;
  parsed.excerpt = *std::move(excerpt);
  if (const std::string* command = metadata_string(event, "command")) parsed.command = *command;
  // The file is searched for separately from the excerpt, so the two may come from different
  // failures, for example when the first has a message but no file.
  for (const auto& failure : event.parsed_failures) {
    const std::string_view file = unicode::trim_white_space(failure.file);
    if (!file.empty()) {
      parsed.file = file;
      break;
    }
  }
  return parsed;
}

bool TestsPriorFailureMatchRule::matches_event(const protocol::DadidEvent& event) const {
  if (event.kind != protocol::DadidEventKind::kTestRun) return false;
  const auto parsed = parse_test_metadata(event);
  return parsed && parsed->exit_code != 0;
}

std::vector<std::string> TestsPriorFailureMatchRule::query_seeds(const protocol::DadidEvent& event) const {
  const auto parsed = parse_test_metadata(event);
  if (!parsed) return {std::string(kFallbackSeed)};
  std::vector<std::string> seeds;
  // The trimmed view below points into this string, so it must outlive that view. An empty command
  // leaves a leading space, which the trim removes: " boom" becomes "boom".
  const std::string joined = parsed->command + " " + parsed->excerpt;
  const std::string_view first = unicode::trim_white_space(joined);
  if (!first.empty()) seeds.emplace_back(first);
  if (!parsed->file.empty()) seeds.push_back(parsed->file + " prior failure root cause");
  seeds.emplace_back(kFallbackSeed);
  return seeds;
}

std::optional<protocol::GuidanceCandidate> TestsPriorFailureMatchRule::evaluate(const protocol::DadidEvent& event,
                                                                                Hits hits) const {
  if (event.kind != protocol::DadidEventKind::kTestRun) return std::nullopt;
  const auto parsed = parse_test_metadata(event);
  // The conditions of matches_event are tested again, so evaluate gives no candidate for a passing
  // run even when called alone.
  if (!parsed || parsed->exit_code == 0) return std::nullopt;
  const auto signal = match_memory_signals(flatten_excerpts(hits), MemorySignals{kTerms, kPhrases});
  // A named failing file and the memory signal together set the confidence; when they yield none,
  // no guidance is raised.
  const auto confidence = signal_confidence(!parsed->file.empty(), signal);
  if (!confidence) return std::nullopt;
  CandidateFields f;
  if (!parsed->file.empty()) f.evidence_paths.push_back(parsed->file);
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "Check prior test failure root cause";
  f.reason = "A test_run event reported a non-zero exit and prior memory references similar failure vocabulary.";
  f.suggestion = "Check prior failure memory before changing this failing test.";
  f.action = "Review the retrieved prior failure notes before rewriting assertions or changing test expectations.";
  f.confidence = *confidence;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
