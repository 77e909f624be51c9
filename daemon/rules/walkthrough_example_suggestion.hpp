#pragma once

// The walkthrough demo commit of example.txt in tidepool: always suggests the follow-up edit that the walkthrough memory describes.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class WalkthroughExampleSuggestionRule final : public Rule {
 public:
  static constexpr std::string_view kId = "walkthrough.example_suggestion";
  static constexpr std::string_view kCategory = "walkthrough";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;

  // Also the rule's matching condition.
  static bool event_touches_example_file(const protocol::DadidEvent& event);
};

}  // namespace dadid::daemon::rules
