#pragma once

// Statuses gathered by repository: worktrees of one repository share a
// scope; a status without a repository stands alone.

#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/dogfood/status.hpp"

namespace dadid::daemon::dogfood {

struct RepositoryScopeStatus {
  std::optional<std::string> repository_id;  // written as null when absent
  std::string label;
  std::vector<PersonalDogfoodStatus> worktrees;

  friend bool operator==(const RepositoryScopeStatus&, const RepositoryScopeStatus&) = default;
};
DADID_JSON_RECORD(RepositoryScopeStatus);

// Scopes in order of creation; each status lands in exactly one.
std::vector<RepositoryScopeStatus> group_by_repository(const std::vector<PersonalDogfoodStatus>& statuses);

}  // namespace dadid::daemon::dogfood
