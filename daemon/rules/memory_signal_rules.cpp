/*
 * Holds the event checks and wording of five rules as rows of data, and the one class that runs
 * any of them. A row's inspect function decides whether an event matches, whether the rule's own
 * condition holds and which paths serve as evidence. evaluate then grades that condition by the
 * memory text and copies the row's wording into the candidate. Each topic has its own namespace,
 * so equal names such as kTerms and inspect do not clash. The rows refer to these constants
 * through views, which works because the arrays have static storage.
 */
#include "daemon/rules/memory_signal_rules.hpp"

#include <algorithm>
#include <array>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::rules {

namespace {

using protocol::DadidEvent;

constexpr std::string_view kIntegrationsRepo = "vivuzedirivu-integrations";

// The changed paths that `keep` holds for, in order.
template <class Keep>
std::vector<std::string> paths_where(const DadidEvent& event, Keep keep) {
  std::vector<std::string> out;
  for (const auto& path : event.changed_paths) {
    if (keep(path)) out.push_back(path);
  }
  return out;
}

// Wraps the single path in a span of one without copying it, so a path is judged by the same
// needle rules as a whole change list.
bool includes_any(const std::string& path, std::span<const std::string_view> needles) {
  return any_path_includes_any(std::span(&path, 1), needles);
}

// ---------------------------------------------------------------- hooks.sanitizer_review

namespace hooks {

constexpr std::array<std::string_view, 3> kMatchNeedles = {"sanitize", "prompt-context", "hooks"};
constexpr std::array<std::string_view, 2> kRaiseNeedles = {"sanitize", "prompt-context"};
constexpr std::array<std::string_view, 3> kSeeds = {"hook sanitizer privacy boundary malformed tags",
                                                    "sanitizePromptContext budget leakage",
                                                    "analysis thinking scratchpad leak hook review"};
constexpr std::array<std::string_view, 6> kTerms = {"privacy",    "malformed", "nested",
                                                    "mismatched", "budget",    "sanitizePromptContext"};
constexpr std::array<std::string_view, 5> kPhrases = {"malformed", "nested", "mismatched", "budget",
                                                      "sanitizePromptContext"};

// The broader needles admit the event and the narrower ones set the condition. A change to
// "install.ts" under the hook setup prefix matches with the condition false, so without a memory
// signal it yields no candidate.
std::optional<SignalSubject> inspect(const DadidEvent& event) {
  if (event.repo != kIntegrationsRepo || !is_commit_or_merge(event)) return std::nullopt;
  if (!any_path_starts_with(event.changed_paths, kHookSetupPrefix) &&
      !any_path_includes_any(event.changed_paths, kMatchNeedles)) {
    return std::nullopt;
  }
  return SignalSubject{any_path_includes_any(event.changed_paths, kRaiseNeedles),
                       paths_where(event, [](const std::string& path) {
                         // A path that matched only through the "hooks" needle is not listed, so
                         // the evidence can be empty for a matching event.
                         return path.starts_with(kHookSetupPrefix) || includes_any(path, kRaiseNeedles);
                       })};
}

}  // namespace hooks

// ---------------------------------------------------------------- plugins.version_cache

namespace plugins {

// Names with a dot are searched inside a segment, the others must equal a whole word:
// "marketplace" matches "marketplace.json", whose words are "marketplace" and "json". Paths under
// the hook setup prefix have a "hooks" segment and so raise the rule by themselves.
constexpr std::array<std::string_view, 6> kRaiseNeedles = {"plugin.json",  "plugin.yaml", "marketplace",
                                                           "package.json", "skill",       "hooks"};
constexpr std::array<std::string_view, 3> kSeeds = {"plugin version bump installed cache refresh",
                                                    "Claude Code plugin already latest stale cache",
                                                    "Codex plugin manifest version hook update"};
// "cache" is the one term that is not also covered by a phrase, so it alone can give the weak
// signal; the others are found as phrases first and count as strong.
constexpr std::array<std::string_view, 4> kTerms = {"plugin version", "cache", "already latest",
                                                    "bump:plugin-versions"};
constexpr std::array<std::string_view, 4> kPhrases = {"plugin version", "already latest", "bump:plugin-versions",
                                                      "host cache"};

bool in_scope(const std::string& path) { return path.starts_with(kPluginPrefix) || path.starts_with(kHookSetupPrefix); }

std::optional<SignalSubject> inspect(const DadidEvent& event) {
  if (event.repo != kIntegrationsRepo || !is_commit_or_merge(event)) return std::nullopt;
  if (std::none_of(event.changed_paths.begin(), event.changed_paths.end(), in_scope)) return std::nullopt;
  // The condition looks at every changed path, the evidence only at those in scope. With
  // "plugins/a/readme.md" and a top-level "package.json" changed, the second file raises the rule
  // but only the first is listed.
  return SignalSubject{any_path_includes_any(event.changed_paths, kRaiseNeedles), paths_where(event, in_scope)};
}

}  // namespace plugins

// ---------------------------------------------------------------- sdk.python_parity

namespace sdk {

constexpr std::string_view kRepo = "vivuzedirivu-sdk";
constexpr std::string_view kSourcePrefix = "src/";
constexpr std::array<std::string_view, 4> kRaiseNeedles = {"memory", "provider", "storage", "retrieval"};
constexpr std::array<std::string_view, 3> kSeeds = {"python sdk parity vivuzedirivu provider",
                                                    "vivuzedirivu-python port source of truth",
                                                    "sdk behavior requires python sdk matching change"};
// Single words are compared as whole tokens, so "port" does not fire on "support". "source of
// truth" is a phrase as well and therefore always counts as strong.
constexpr std::array<std::string_view, 4> kTerms = {"python", "parity", "port", "source of truth"};
constexpr std::array<std::string_view, 3> kPhrases = {"python sdk parity", "python parity", "source of truth"};

std::optional<SignalSubject> inspect(const DadidEvent& event) {
  if (event.repo != kRepo || !is_commit_or_merge(event) || !any_path_starts_with(event.changed_paths, kSourcePrefix)) {
    return std::nullopt;
  }
  // A source change outside these topics still matches, but with the condition false it needs a
  // memory signal: a weak one gives low confidence and a strong one medium.
  return SignalSubject{any_path_includes_any(event.changed_paths, kRaiseNeedles),
                       paths_where(event, [](const std::string& path) { return path.starts_with(kSourcePrefix); })};
}

}  // namespace sdk

// ---------------------------------------------------------------- tests.prior_failure_match

namespace tests {

constexpr std::size_t kExcerptChars = 200;
constexpr std::string_view kFallbackSeed = "test failure similar error vivuzedirivu";
constexpr std::array<std::string_view, 7> kTerms = {"failed", "failure", "error", "root cause",
                                                    "prior",  "smoke",   "test"};
constexpr std::array<std::string_view, 4> kPhrases = {"root cause", "prior failure", "smoke harness", "same error"};

// Trimming comes before the cut, so leading blank space does not use up the 200 characters. Text
// that is blank throughout counts as absent, which lets the caller try its next source.
std::optional<std::string> excerpt_of(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Copied into a string because the trimmed view refers to the caller's text, and the excerpt may
  // outlive it.
  return std::string(unicode::first_chars(trimmed, kExcerptChars));
}

// Takes the first usable text in order of preference: parsed failure messages, then stderr, then
// stdout. If the messages and stderr are blank and stdout holds "boom", the excerpt is "boom".
std::optional<std::string> failure_excerpt(const DadidEvent& event) {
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

// A failing test run; the failing file raises the rule.
std::optional<SignalSubject> inspect(const DadidEvent& event) {
  if (event.kind != protocol::DadidEventKind::kTestRun) return std::nullopt;
  auto parsed = parse_test_metadata(event);
  // parse_test_metadata accepts a zero exit code, so passing runs are turned away here. Any other
  // value, negative ones included, counts as a failure.
  if (!parsed || parsed->exit_code == 0) return std::nullopt;
  SignalSubject subject;
  // The condition must be read before the file name is moved out on the next line. A run with no
  // known file still matches, but has no evidence and depends on memory for a candidate.
  subject.condition_holds = !parsed->file.empty();
  if (subject.condition_holds) subject.evidence_paths.push_back(std::move(parsed->file));
  return subject;
}

// Goes from specific to general. Command "pnpm test", excerpt "boom" and file "a.test.ts" give
// "pnpm test boom", then "a.test.ts prior failure root cause", then the fallback. The exit code is
// not checked here, so a passing run that has failure text gets the specific seeds too.
std::vector<std::string> seeds(const DadidEvent& event) {
  const auto parsed = parse_test_metadata(event);
  if (!parsed) return {std::string(kFallbackSeed)};
  std::vector<std::string> out;
  const std::string joined = parsed->command + " " + parsed->excerpt;
  // Trimming removes the joining space when there is no command. The view refers to `joined`,
  // which must stay alive until the seed has been copied into the list.
  const std::string_view first = unicode::trim_white_space(joined);
  if (!first.empty()) out.emplace_back(first);
  if (!parsed->file.empty()) out.push_back(parsed->file + " prior failure root cause");
  out.emplace_back(kFallbackSeed);
  return out;
}

}  // namespace tests

// ---------------------------------------------------------------- walkthrough.example_suggestion

namespace walkthrough {

constexpr std::string_view kRepo = "tidepool";
constexpr std::string_view kExampleFile = "example.txt";
constexpr std::array<std::string_view, 3> kSeeds = {
    "loop walkthrough demo initialized for tidepool", "example.txt updated and committed during walkthrough",
    "because example.txt was updated and committed reflect original update"};
// Each term has several words, so it is searched as written instead of token by token. With a
// condition that always holds, a weak signal gives the same medium confidence as none; only a
// strong phrase lifts it to high.
constexpr std::array<std::string_view, 3> kTerms = {"loop walkthrough demo initialized",
                                                    "example.txt updated and committed", "reflect the original update"};
constexpr std::array<std::string_view, 2> kPhrases = {"because example.txt was updated and committed",
                                                      "updated again to reflect the original update"};

// No condition of its own beyond the match: a matching event always yields a
// candidate.
std::optional<SignalSubject> inspect(const DadidEvent& event) {
  if (event.repo != kRepo || !is_commit_or_merge(event)) return std::nullopt;
  // The whole path must be equal, so only the file at the repository root counts and
  // "docs/example.txt" does not match.
  if (std::none_of(event.changed_paths.begin(), event.changed_paths.end(),
                   [](const std::string& p) { return p == kExampleFile; })) {
    return std::nullopt;
  }
  return SignalSubject{true, {std::string(kExampleFile)}};
}

}  // namespace walkthrough

}  // namespace

// The values are positional and must follow the field order of MemorySignalRow; swapping two
// neighbouring texts would still compile. The null after inspect means the fixed seeds are used.
const MemorySignalRow kHooksSanitizerReview{
    "hooks.sanitizer_review",
    "security_review",
    hooks::inspect,
    nullptr,
    hooks::kSeeds,
    {hooks::kTerms, hooks::kPhrases},
    "Run hook sanitizer trust-boundary checks",
    "Hook setup or sanitizer code changed and prior memory references malformed tag, budget, and prompt-context "
    "risks.",
    "Review hook sanitizer trust-boundary behavior before merging this change.",
    "Review malformed nested tags, mismatched closes, repeated unsafe tags, and final emitted line lengths.",
};

const MemorySignalRow kPluginsVersionCache{
    "plugins.version_cache",
    "release_process",
    plugins::inspect,
    nullptr,
    plugins::kSeeds,
    {plugins::kTerms, plugins::kPhrases},
    "Check plugin version and host cache",
    "Plugin or hook setup code changed and prior memory references plugin version bumps and host cache refreshes.",
    "Verify plugin version alignment and host cache refresh before testing.",
    "Run the plugin version alignment check and refresh the installed host plugin before verification.",
};

const MemorySignalRow kSdkPythonParity{
    "sdk.python_parity",
    "cross_repo_parity",
    sdk::inspect,
    nullptr,
    sdk::kSeeds,
    {sdk::kTerms, sdk::kPhrases},
    "Check Python SDK parity",
    "SDK source under src/ changed and prior memory references Python SDK parity as a follow-up.",
    "Check whether vivuzedirivu-python needs a matching parity update.",
    "queue_parity_task",
};

// The fixed seeds are left empty because the seeds function takes precedence and supplies the
// fallback seed itself.
const MemorySignalRow kTestsPriorFailureMatch{
    "tests.prior_failure_match",
    "test_debugging",
    tests::inspect,
    tests::seeds,
    {},
    {tests::kTerms, tests::kPhrases},
    "Check prior test failure root cause",
    "A test_run event reported a non-zero exit and prior memory references similar failure vocabulary.",
    "Check prior failure memory before changing this failing test.",
    "Review the retrieved prior failure notes before rewriting assertions or changing test expectations.",
};

const MemorySignalRow kWalkthroughExampleSuggestion{
    "walkthrough.example_suggestion",
    "walkthrough",
    walkthrough::inspect,
    nullptr,
    walkthrough::kSeeds,
    {walkthrough::kTerms, walkthrough::kPhrases},
    "Update the walkthrough example after the demo commit",
    "example.txt changed in tidepool and VivuzeDirivu returned walkthrough workflow memory that can imply a "
    "follow-up edit.",
    "You might want to apply the retrieved walkthrough follow-up pattern.",
    "Use target repo tidepool on the current branch. Review the current event, example.txt, and retrieved memory "
    "excerpts. Derive the next edit from the workflow pattern in memory instead of copying the rule draft. Run pnpm "
    "run build, pnpm run typecheck, pnpm test, fallow, and git diff --check. Then mark this suggestion accepted when "
    "the edit and validation are complete.",
};

// The excerpt and the file are looked up separately and may come from different failures: if the
// first has a message but no file and the second has a file, the result combines the two.
std::optional<ParsedTestMetadata> parse_test_metadata(const DadidEvent& event) {
  const std::int64_t* exit_code = metadata_int(event, "exitCode");
  if (exit_code == nullptr) return std::nullopt;
  auto excerpt = tests::failure_excerpt(event);
  if (!excerpt) return std::nullopt;
  ParsedTestMetadata parsed;
  parsed.exit_code = *exit_code;
  parsed.excerpt = *std::move(excerpt);
  // A missing or non-string command leaves the field empty and does not reject the event.
  if (const std::string* command = metadata_string(event, "command")) parsed.command = *command;
  for (const auto& failure : event.parsed_failures) {
    const std::string_view file = unicode::trim_white_space(failure.file);
    if (!file.empty()) {
      parsed.file = file;
      break;
    }
  }
  return parsed;
}

// Runs the full inspection and drops its details, so matching and evaluating share one test and
// cannot disagree about an event.
bool MemorySignalRule::matches_event(const DadidEvent& event) const { return row_->inspect(event).has_value(); }

std::vector<std::string> MemorySignalRule::query_seeds(const DadidEvent& event) const {
  if (row_->event_seeds != nullptr) return row_->event_seeds(event);
  // The iterator pair builds one owned string from each view in the row.
  return {row_->seeds.begin(), row_->seeds.end()};
}

// Inspection comes first, so an event that does not match costs no memory text handling. No
// candidate also results when the condition is false and the memory is silent.
std::optional<protocol::GuidanceCandidate> MemorySignalRule::evaluate(const DadidEvent& event, Hits hits) const {
  auto subject = row_->inspect(event);
  if (!subject) return std::nullopt;
  const auto signal = match_memory_signals(flatten_excerpts(hits), row_->signals);
  const auto confidence = signal_confidence(subject->condition_holds, signal);
  if (!confidence) return std::nullopt;
  CandidateFields f;
  // Moving is fine here because the condition has already been read and the subject is not used
  // again. The other fields are views into the row's texts, which build_candidate reads before it
  // returns.
  f.evidence_paths = std::move(subject->evidence_paths);
  f.rule_id = row_->id;
  f.category = row_->category;
  f.title = row_->title;
  f.reason = row_->reason;
  f.suggestion = row_->suggestion;
  f.action = row_->action;
  f.confidence = *confidence;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
