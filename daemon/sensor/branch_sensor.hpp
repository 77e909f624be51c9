#pragma once

// Notices when the branch a watched checkout is on, or that branch's
// configured upstream, changes. The caller keeps the previous state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::sensor {

struct BranchState {
  // Short branch name; "HEAD" when detached or on a branch without commits.
  std::string branch;
  // "{remote}/{merge without refs/heads/}", only when both keys are set.
  std::optional<std::string> upstream;
  friend bool operator==(const BranchState&, const BranchState&) = default;
};

class BranchStateSensor {
 public:
  // Opens the repository at exactly `path` to prove it is one. Sensor error
  // "open repo at {}: {}".
  static Result<BranchStateSensor> create(std::filesystem::path path, std::string repo);

  BranchStateSensor with_instance_id(std::string instance_id) &&;

  Result<BranchState> current_state() const;
  // The state now, and the event describing the change from `previous`; no
  // event without a previous state or when nothing changed.
  Result<std::pair<std::optional<protocol::DadidEvent>, BranchState>> state_change_since(
      const std::optional<BranchState>& previous) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& repo() const { return repo_; }
  const std::optional<std::string>& instance_id() const { return instance_id_; }

 private:
  BranchStateSensor(std::filesystem::path path, std::string repo) : path_(std::move(path)), repo_(std::move(repo)) {}

  std::filesystem::path path_;
  std::string repo_;
  std::optional<std::string> instance_id_;
};

// "evt_branch_{prefix}_{timestamp}" with every character of the timestamp
// that is not an ASCII letter or digit replaced by "_".
std::string branch_event_id(std::string_view prefix, std::string_view timestamp);

// The event for a change from `previous` to `current` observed at `timestamp`.
protocol::DadidEvent build_branch_event(const BranchStateSensor& sensor, const BranchState& previous,
                                        const BranchState& current, const std::string& timestamp);

}  // namespace dadid::daemon::sensor
