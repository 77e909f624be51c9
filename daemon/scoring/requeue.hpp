#pragma once

// Putting the newest sessions back into the scoring queue: by default only
// those without a helm judgment, with scope "all" every one that has
// events. Each enqueue is its own statement, so what was queued before a
// failure stays queued. An unknown scope is InvalidInput; a failed step is
// a DaemonError whose message names the step.

#include <cstdint>
#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "daemon/scoring/scoring_queue.hpp"

namespace dadid::daemon::scoring_queue {

// Sessions looked at per request, newest first.
inline constexpr std::int64_t kSessionWindow = 500;

// `scope`: "unjudged" (the default) or "all".
struct RequeueQuery {
  std::optional<std::string> scope;
};

struct RequeueAnswer {
  std::int64_t already_judged = 0;
  std::int64_t considered = 0;
  std::int64_t empty_sessions = 0;
  std::int64_t limit = kSessionWindow;
  std::int64_t queued = 0;
  bool truncated = false;
};
DADID_JSON_WRITE_RECORD(RequeueAnswer);

Result<RequeueAnswer> requeue(const Deps& deps, const Request& req, const RequeueQuery& query);

}  // namespace dadid::daemon::scoring_queue
