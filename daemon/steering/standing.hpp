#pragma once

// The developer's recent helm judgments summed up: current level and score,
// how long the level has held, the best level, the average score and the
// last seven, from the 200 newest judged sessions. A failed read is a
// DaemonError whose message names it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/store/helm_judgment_store.hpp"

namespace dadid::daemon::standing {

using net::server::Request;
// The helm's handles: the judgments are read from its ledger.
using Deps = helm::Deps;

// Judgments the summary reads at most, newest first.
inline constexpr std::int64_t kStandingWindow = 200;
// Judgments listed under "recent".
inline constexpr std::size_t kRecent = 7;

// A to E weigh 5 to 1; any other level text weighs 0.
int level_weight(std::string_view level);

// Absent values are written as null.
struct Standing {
  std::optional<std::int64_t> average_score;
  std::optional<std::string> best_level;
  std::optional<std::string> current_level;
  std::optional<std::int64_t> current_score;
  std::int64_t judged_sessions = 0;
  std::vector<store::JudgmentPoint> recent;
  std::int64_t streak = 0;
};
DADID_JSON_WRITE_RECORD(Standing);

// The summary of points given newest first; the empty one for none.
Standing summarize(std::span<const store::JudgmentPoint> points);

Result<Standing> standing(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::standing
