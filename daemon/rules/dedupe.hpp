#pragma once

// The stable identity of one piece of rule guidance: the ledger keeps
// guidance dedupe keys unique, so the same advice for the same change is
// stored once.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/guidance.hpp"

namespace dadid::daemon::rules {

struct DedupeKeyInput {
  std::string_view rule_id;
  std::string_view repo_key;
  std::string_view branch;
  std::string_view path_family;
  std::optional<std::string_view> commit;
  std::optional<std::string_view> action_suffix;
};

// A candidate with the key it is stored under.
struct GuidanceDraft {
  protocol::GuidanceCandidate candidate;
  std::string dedupe_key;
};

// "rule|repo|branch|commit|family", then "|action" when a suffix is given.
// Parts are not escaped.
std::string build_dedupe_key(const DedupeKeyInput& input);

// The longest common directory prefix of the paths; "(none)" for no paths,
// "(root)" when they share no directory.
std::string normalize_path_family(std::span<const std::string> paths);

// The non-empty pieces of the path but the last (taken as the file name).
std::vector<std::string_view> directory_segments(std::string_view path);

}  // namespace dadid::daemon::rules
