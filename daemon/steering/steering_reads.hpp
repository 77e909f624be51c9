#pragma once

// The steering views: one session's full analysis, and a glance over the
// newest sessions with today's prompt counts by author. Each session is
// analysed as its events are read (SessionFold), so a read holds one event
// at a time, never a session; answers are kept between writes to the
// ledger, and a session's analysis while its events do not change.
// Failures are DaemonErrors whose payload is the whole message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/steering/steering.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/session_events_after.hpp"
#include "daemon/store/session_folds.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::steering {

// Sessions the overview reads, newest first.
inline constexpr std::int64_t kTodaySessions = 10;

// A day's classified prompts by who wrote them (agent and template prompts
// are not counted: they are not the developer's).
struct PromptDayCounts {
  std::int64_t human = 0;
  std::int64_t loop = 0;
  std::int64_t unknown = 0;
};
using PromptDays = std::map<std::string, PromptDayCounts, std::less<>>;

// A session's analysis before it is finished, kept at the mark of exactly
// the events it has taken in, the last of them named: events appended later
// are added to a copy of it rather than the session read again.
struct CarriedSteering {
  std::shared_ptr<const SessionFold> fold;
  std::optional<store::EventOrderKey> last;
  // The session's classified prompts by local day in `zone` (the overview
  // counts today's), none where they were not told in a zone.
  local_day::Zone zone = nullptr;
  std::shared_ptr<const PromptDays> prompt_days = nullptr;
  // The analysis finished from `fold`, none until asked for.
  std::shared_ptr<const SessionSteering> analysed = nullptr;
};

struct Deps {
  store::LedgerPool ledger;
  // "Now" as an RFC 3339 UTC instant.
  std::function<std::string()> clock;
  // The answers, each kept until the ledger's data version moves.
  std::shared_ptr<store::KeptRead<WrittenJson>> kept;
  // Each session's analysis, kept while the session's events stay as they
  // were, whatever else is written.
  std::shared_ptr<store::SessionFolds<WrittenJson>> sessions;
  // Each session's unfinished analysis; without it a changed session is
  // read whole, and the overview reads its sessions whole after any write.
  std::shared_ptr<store::SessionFolds<CarriedSteering>> carried = nullptr;
};

// {"cadence","recorded","reviewGates","signals","state"}, keys in byte order.
nlohmann::json steering_body(const SessionSteering& analysed);

// The analysis of the session named by the request's `session_id` (an
// unknown session has no turns).
Result<WrittenJson> session_steering(const Deps& deps, const net::server::Request& req);
// {"attentionSignals","authoredToday","loopAuthoredToday","sessionsRead",
// "state","unknownToday","worstSession"} over the newest sessions, "today"
// the local day of the clock.
Result<WrittenJson> steering_today(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::steering
