#pragma once

// A stated intent that overlaps work recorded in memory as de-prioritised.

#include <set>

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class ProcessPriorityConflictRule final : public Rule {
 public:
  static constexpr std::string_view kId = "process.priority_conflict";
  static constexpr std::string_view kCategory = "priority_conflict";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;

  // The intent's or memory's words without stop words.
  static std::set<std::string> meaningful_tokens(std::string_view text);
};

}  // namespace dadid::daemon::rules
