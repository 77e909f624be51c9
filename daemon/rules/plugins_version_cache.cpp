/*
 * Raises a reminder about plugin versions and host caches when a commit or merge in one repository
 * touches plugin or hook setup paths. The event test narrows by repository, event type and path
 * prefix, and evaluation repeats it before reading any memory hits. Confidence then comes from two
 * inputs, the file names changed and the wording of the hits; when they yield none, no candidate
 * is built.
 */
#include "daemon/rules/plugins_version_cache.hpp"

#include <array>

#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

namespace {

constexpr std::string_view kRepo = "vivuzedirivu-integrations";
// Path fragments that feed the confidence, not the scope: a path must first pass the prefix test
// for the rule to run.
constexpr std::array<std::string_view, 6> kRaiseNeedles = {"plugin.json", "plugin.yaml", "marketplace",
                                                           "package.json", "skill", "hooks"};
constexpr std::array<std::string_view, 4> kTerms = {"plugin version", "cache", "already latest",
                                                    "bump:plugin-versions"};
// "cache" alone counts as a term, while the phrase list asks for the fuller "host cache".
constexpr std::array<std::string_view, 4> kPhrases = {"plugin version", "already latest", "bump:plugin-versions",
                                                      "host cache"};

bool in_scope(const std::string& path) { return path.starts_with(kPluginPrefix) || path.starts_with(kHookSetupPrefix); }

}  // namespace

bool PluginsVersionCacheRule::matches_event(const protocol::DadidEvent& event) const {
  if (event.repo != kRepo || !is_commit_or_merge(event)) return false;
  return std::any_of(event.changed_paths.begin(), event.changed_paths.end(), in_scope);
}

std::vector<std::string> PluginsVersionCacheRule::query_seeds(const protocol::DadidEvent&) const {
  return {"plugin version bump installed cache refresh", "Claude Code plugin already latest stale cache",
          "Codex plugin manifest version hook update"};
}

std::optional<protocol::GuidanceCandidate> PluginsVersionCacheRule::evaluate(const protocol::DadidEvent& event,
                                                                             Hits hits) const {
  // Repeating the scope test means at least one path passes in_scope, so evidence_paths cannot end
  // up empty below.
  if (!matches_event(event)) return std::nullopt;
  const auto signal = match_memory_signals(flatten_excerpts(hits), MemorySignals{kTerms, kPhrases});
  // The needles are looked for in all changed paths, including those outside the two prefixes that
  // the evidence list leaves out.
  const auto confidence = signal_confidence(any_path_includes_any(event.changed_paths, kRaiseNeedles), signal);
  if (!confidence) return std::nullopt;
  CandidateFields f;
  for (const auto& path : event.changed_paths) {
    if (in_scope(path)) f.evidence_paths.push_back(path);
  }
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "Check plugin version and host cache";
  f.reason =
      "Plugin or hook setup code changed and prior memory references plugin version bumps and host cache refreshes.";
  f.suggestion = "Verify plugin version alignment and host cache refresh before testing.";
  f.action = "Run the plugin version alignment check and refresh the installed host plugin before verification.";
  f.confidence = *confidence;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
