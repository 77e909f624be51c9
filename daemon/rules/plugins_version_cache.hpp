#pragma once

// A change to plugin or hook setup of the integrations repository, raised when prior memory speaks of plugin version bumps and stale host caches.

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class PluginsVersionCacheRule final : public Rule {
 public:
  static constexpr std::string_view kId = "plugins.version_cache";
  static constexpr std::string_view kCategory = "release_process";

  std::string_view id() const override { return kId; }
  std::string_view category() const override { return kCategory; }
  bool matches_event(const protocol::DadidEvent& event) const override;
  std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const override;
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const override;
};

}  // namespace dadid::daemon::rules
