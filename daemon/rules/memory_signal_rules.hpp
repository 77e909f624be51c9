#pragma once

// The rules that grade a condition of their own by what retrieved memory says
// about their topic: one rule class, one row of data per rule. A candidate
// needs the condition or a memory signal (see signal_confidence).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rules/helpers.hpp"
#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

// What a matching event shows the rule.
struct SignalSubject {
  bool condition_holds = false;
  std::vector<std::string> evidence_paths;
};

struct MemorySignalRow {
  std::string_view id;
  std::string_view category;
  // None for an event the rule does not match.
  std::optional<SignalSubject> (*inspect)(const protocol::DadidEvent& event);
  // Seeds that depend on the event; when null, `seeds` are used as written.
  std::vector<std::string> (*event_seeds)(const protocol::DadidEvent& event);
  std::span<const std::string_view> seeds;
  MemorySignals signals;
  std::string_view title;
  std::string_view reason;
  std::string_view suggestion;
  std::string_view action;
};

// A change to hook-setup or sanitizer code of the integrations repository,
// raised when prior memory speaks of malformed tags, budgets or
// prompt-context leaks.
extern const MemorySignalRow kHooksSanitizerReview;
// A change to plugin or hook setup of the integrations repository, raised
// when prior memory speaks of plugin version bumps and stale host caches.
extern const MemorySignalRow kPluginsVersionCache;
// A change to the SDK sources, raised when prior memory says the Python SDK
// must follow.
extern const MemorySignalRow kSdkPythonParity;
// A failing test run, raised when prior memory speaks of the same kind of
// failure.
extern const MemorySignalRow kTestsPriorFailureMatch;
// The walkthrough demo commit of example.txt in tidepool: always suggests the
// follow-up edit that the walkthrough memory describes.
extern const MemorySignalRow kWalkthroughExampleSuggestion;

// In registration order.
inline constexpr std::array<const MemorySignalRow*, 5> kMemorySignalRows = {
    &kHooksSanitizerReview, &kPluginsVersionCache, &kSdkPythonParity, &kTestsPriorFailureMatch,
    &kWalkthroughExampleSuggestion};

class MemorySignalRule : public Rule {
 public:
  explicit MemorySignalRule(const MemorySignalRow& row) : row_(&row) {}

  std::string_view id() const override { return row_->id; }
  std::string_view category() const override { return row_->category; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;

 private:
  const MemorySignalRow* row_;
};

// The rule of one row, named, for callers that build a single rule.
template <const MemorySignalRow& kRow>
class RowRule final : public MemorySignalRule {
 public:
  RowRule() : MemorySignalRule(kRow) {}
};

using HooksSanitizerReviewRule = RowRule<kHooksSanitizerReview>;
using PluginsVersionCacheRule = RowRule<kPluginsVersionCache>;
using SdkPythonParityRule = RowRule<kSdkPythonParity>;
using TestsPriorFailureMatchRule = RowRule<kTestsPriorFailureMatch>;
using WalkthroughExampleSuggestionRule = RowRule<kWalkthroughExampleSuggestion>;

// What a test-run event says about its failure.
struct ParsedTestMetadata {
  std::string command;  // "command" when a string, unchanged
  std::string excerpt;  // at most 200 characters
  std::string file;     // first non-empty failing file, trimmed
  std::int64_t exit_code = 0;

  friend bool operator==(const ParsedTestMetadata&, const ParsedTestMetadata&) = default;
};

// Absent unless "exitCode" is an integer and some failure text is present.
std::optional<ParsedTestMetadata> parse_test_metadata(const protocol::DadidEvent& event);

}  // namespace dadid::daemon::rules
