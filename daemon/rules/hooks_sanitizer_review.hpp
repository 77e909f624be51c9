#pragma once

// A change to hook-setup or sanitizer code of the integrations repository, raised when prior memory speaks of malformed tags, budgets or prompt-context leaks.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class HooksSanitizerReviewRule final : public Rule {
 public:
  static constexpr std::string_view kId = "hooks.sanitizer_review";
  static constexpr std::string_view kCategory = "security_review";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
