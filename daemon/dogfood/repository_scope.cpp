/*
 * Groups statuses in one pass, so scopes stand in the order their first status came and worktrees
 * keep their input order within each.
 */
#include "daemon/dogfood/repository_scope.hpp"

#include <algorithm>

namespace dadid::daemon::dogfood {

namespace {

constexpr auto kScope = json::record<RepositoryScopeStatus>(
    "RepositoryScopeStatus", json::optional("repositoryId", &RepositoryScopeStatus::repository_id).write_null(),
    json::required("label", &RepositoryScopeStatus::label),
    json::required("worktrees", &RepositoryScopeStatus::worktrees));

}  // namespace

DADID_JSON_RECORD_IMPL(RepositoryScopeStatus, kScope)

std::vector<RepositoryScopeStatus> group_by_repository(const std::vector<PersonalDogfoodStatus>& statuses) {
  std::vector<RepositoryScopeStatus> scopes;
  for (const auto& s : statuses) {
    if (s.repository_id) {
      // Scopes opened without a repository hold no id, which never equals the one sought, so
      // nothing joins them.
      auto joined = std::find_if(scopes.begin(), scopes.end(),
                                 [&](const RepositoryScopeStatus& scope) { return scope.repository_id == s.repository_id; });
      if (joined != scopes.end()) {
        joined->worktrees.push_back(s);
        continue;
      }
      // The first status names the scope, with its own label where the repository has none.
      scopes.push_back({s.repository_id, s.repository_label.value_or(s.label), {s}});
      continue;
    }
    scopes.push_back({std::nullopt, s.label, {s}});
  }
  return scopes;
}

}  // namespace dadid::daemon::dogfood
