#pragma once

// A change to the SDK sources, raised when prior memory says the Python SDK must follow.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class SdkPythonParityRule final : public Rule {
 public:
  static constexpr std::string_view kId = "sdk.python_parity";
  static constexpr std::string_view kCategory = "cross_repo_parity";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
