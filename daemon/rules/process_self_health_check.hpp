#pragma once

// An opt-in, local self-check: several stage advances in a row without a recorded review.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class ProcessSelfHealthCheckRule final : public Rule {
 public:
  static constexpr std::string_view kId = "process.self_health_check";
  static constexpr std::string_view kCategory = "self_health_check";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
