#pragma once

// The progress of the one capture backfill run of this process, shared
// between the run and the status reads.

#include <cstdint>
#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "daemon/base/guarded.hpp"

namespace dadid::daemon::backfill {

enum class BackfillRunState { Idle, Running, Done, Failed };
constexpr auto json_enum(BackfillRunState) {
  return json::enum_spec("BackfillRunState", "idle", "running", "done", "failed");
}

// Progress of the one capture backfill run of this process; born idle.
struct BackfillStatus {
  BackfillRunState state = BackfillRunState::Idle;
  std::uint64_t sessions_total = 0;
  std::uint64_t sessions_done = 0;
  std::uint64_t sessions_failed = 0;
  std::uint64_t drafts_created = 0;
  std::optional<std::string> error;
  std::optional<std::string> last_failure;
  std::optional<std::string> current_project;
  std::optional<std::string> current_session;
  friend bool operator==(const BackfillStatus&, const BackfillStatus&) = default;
};
// In that key order, the texts made valid UTF-8.
DADID_JSON_WRITE_RECORD(BackfillStatus);

using Progress = Guarded<BackfillStatus>;

}  // namespace dadid::daemon::backfill
