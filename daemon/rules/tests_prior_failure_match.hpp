#pragma once

// A failing test run, raised when prior memory speaks of the same kind of
// failure.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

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

class TestsPriorFailureMatchRule final : public Rule {
 public:
  static constexpr std::string_view kId = "tests.prior_failure_match";
  static constexpr std::string_view kCategory = "test_debugging";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
