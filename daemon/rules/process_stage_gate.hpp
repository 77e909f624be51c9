#pragma once

// A plan or execute stage begun without the review that should precede it.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class ProcessStageGateRule final : public Rule {
 public:
  static constexpr std::string_view kId = "process.stage_gate";
  static constexpr std::string_view kCategory = "process_gate";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
